#include "search/automaton.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tagsmith {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

}  // namespace

PatternAutomaton::PatternAutomaton(std::span<const Pattern> patterns) {
    m_nShortest = patterns.empty() ? 1 : patterns.front().text.size();
    for (const Pattern& p : patterns) {
        m_nShortest = std::min(m_nShortest, p.text.size());
        m_nLowest = std::min(m_nLowest, static_cast<std::uint32_t>(p.id));
    }
    // The key: the first bytes that every pattern has, up to four, as a 4-byte load holds them.
    unsigned char mask[4] = {};
    std::fill_n(mask, std::min<std::size_t>(4, m_nShortest), 0xFF);
    std::memcpy(&m_nKeyMask, mask, 4);
    // About 64 bits a key: few places pass by chance, and the table stays in the caches.
    const unsigned bits =
        std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(patterns.size() * 64)), 12, 18);
    m_nShift = 32 - bits;
    m_Filter.assign(std::size_t{1} << bits, 0);
    for (const Pattern& p : patterns) {
        char head[4] = {};
        std::memcpy(head, p.text.data(), std::min<std::size_t>(4, p.text.size()));
        const std::uint32_t h = (Key(head) * 0x9E3779B1u) >> m_nShift;
        m_Filter[h] = 1;
    }
    Build(patterns);
    Link();
}

std::uint32_t PatternAutomaton::Key(const char* p) const {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w & m_nKeyMask;
}

// The trie from the patterns in the order of their bytes: the patterns below a node are a run
// of that order, and its children split the run by the byte that follows the node's path.
void PatternAutomaton::Build(std::span<const Pattern> patterns) {
    std::vector<Pattern> sorted(patterns.begin(), patterns.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const Pattern& x, const Pattern& y) { return x.text < y.text; });
    struct Run {
        std::size_t lo, hi, depth;
    };
    std::vector<Run> runs{{0, sorted.size(), 0}};  // of each node, in the nodes' order
    m_First.push_back(0), m_Count.push_back(0), m_Label.push_back(0), m_End.push_back(kNo);
    for (std::size_t node = 0; node < runs.size(); ++node) {
        auto [lo, hi, depth] = runs[node];
        if (lo < hi && sorted[lo].text.size() == depth)  // the path itself (distinct patterns)
            m_End[node] = static_cast<std::uint32_t>(sorted[lo++].id);
        m_First[node] = static_cast<std::uint32_t>(runs.size());
        while (lo < hi) {
            const char c = sorted[lo].text[depth];
            std::size_t end = lo + 1;
            while (end < hi && sorted[end].text[depth] == c) ++end;
            if (node == 0)
                m_Root[static_cast<unsigned char>(c)] = static_cast<std::uint32_t>(runs.size());
            runs.push_back({lo, end, depth + 1});
            m_First.push_back(0), m_Count.push_back(0), m_End.push_back(kNo);
            m_Label.push_back(static_cast<unsigned char>(c));
            ++m_Count[node];
            lo = end;
        }
    }
    m_Below = m_End;
    for (std::size_t node = runs.size(); node-- > 0;)
        for (std::uint32_t i = 0; i < m_Count[node]; ++i)
            m_Below[node] = std::min(m_Below[node], m_Below[m_First[node] + i]);
}

// The failure links and each node's lowest pattern that ends its path, breadth first: a link
// leads to a shallower node, whose own are known by then.
void PatternAutomaton::Link() {
    m_Fail.assign(m_First.size(), 0);
    m_Out = m_End;
    for (std::uint32_t u = 0; u < m_First.size(); ++u)
        for (std::uint32_t v = m_First[u]; v < m_First[u] + m_Count[u]; ++v) {
            m_Fail[v] = u == 0 ? 0 : Step(m_Fail[u], m_Label[v]);
            m_Out[v] = std::min(m_End[v], m_Out[m_Fail[v]]);
        }
}

std::uint32_t PatternAutomaton::StartingAt(const char* text, std::size_t size,
                                           std::size_t q) const {
    std::uint32_t best = kNo;
    for (std::uint32_t s = 0; q < size && m_Below[s] < best;) {
        s = Child(s, static_cast<unsigned char>(text[q++]));
        if (s == 0) break;
        best = std::min(best, m_End[s]);
    }
    return best;
}

std::size_t PatternAutomaton::Candidate(const char* text, std::size_t size, std::size_t q,
                                        std::size_t last) const {
    // Four places a step while 4-byte loads fit: most places fail, and the four tests are
    // independent of each other.
    for (; q + 3 <= last && q + 7 <= size; q += 4) {
        const bool p0 = Passes(Key(text + q)), p1 = Passes(Key(text + q + 1)),
                   p2 = Passes(Key(text + q + 2)), p3 = Passes(Key(text + q + 3));
        if (p0 | p1 | p2 | p3) [[unlikely]]
            return q + (p0 ? 0 : p1 ? 1 : p2 ? 2 : 3);
    }
    for (; q <= last && q < size; ++q) {
        char head[4] = {};
        std::memcpy(head, text + q, std::min<std::size_t>(4, size - q));
        if (Passes(Key(head))) return q;
    }
    return kNone;
}

PatternAutomaton::Hit PatternAutomaton::Next(std::string_view text, std::size_t from) const {
    if (text.size() < m_nShortest) return {kNone, kNone};
    const std::size_t last = text.size() - m_nShortest;
    for (std::size_t q = from; (q = Candidate(text.data(), text.size(), q, last)) != kNone; ++q)
        if (const std::uint32_t id = StartingAt(text.data(), text.size(), q); id != kNo)
            return {q, id};
    return {kNone, kNone};
}

std::size_t PatternAutomaton::LowestIn(std::string_view text, std::size_t from,
                                       std::size_t to) const {
    if (to > text.size() || from >= to || to - from < m_nShortest) return kNone;
    const std::size_t last = to - m_nShortest;
    std::uint32_t best = kNo;
    for (std::size_t q = from, s = 0; q < to;) {
        // Where no pattern is under way, the filter finds where the next one may start.
        if (s == 0 && (q = Candidate(text.data(), text.size(), q, last)) == kNone) break;
        s = Step(static_cast<std::uint32_t>(s), static_cast<unsigned char>(text[q++]));
        if (m_Out[s] < best && (best = m_Out[s]) == m_nLowest) break;
    }
    return best == kNo ? kNone : best;
}

}  // namespace tagsmith
