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
    // Probes cover the starts between them: every start has one within the shortest pattern's
    // place, whose key is one of a pattern's first m_nStride.
    const std::size_t keyBytes = std::min<std::size_t>(4, m_nShortest);
    m_nStride = std::min<std::size_t>(m_nShortest - keyBytes + 1, 8);
    // About 32 entries a key: few places pass by chance, and the table stays in the caches.
    const unsigned bits = std::clamp<unsigned>(
        static_cast<unsigned>(std::bit_width(patterns.size() * m_nStride * 32)), 12, 19);
    m_nShift = 32 - bits;
    m_Filter.assign(std::size_t{1} << bits, 0);
    for (const Pattern& p : patterns)
        for (std::size_t j = 0; j < m_nStride; ++j) {
            char head[4] = {};
            std::memcpy(head, p.text.data() + j, keyBytes);
            m_Filter[Hash(Key(head))] |= j == 0 ? kFirst | kProbe : kProbe;
        }
    Build(patterns);
    Link();
}

std::uint32_t PatternAutomaton::Key(const char* p) const {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w & m_nKeyMask;
}

std::uint32_t PatternAutomaton::KeyAt(const char* text, std::size_t size, std::size_t at) const {
    if (at + 4 <= size) return Key(text + at);
    char head[4] = {};  // the key's bytes are in the text, the rest are masked off
    std::memcpy(head, text + at, size - at);
    return Key(head);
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
    m_Nodes.push_back({}), m_Label.push_back(0);
    for (std::size_t node = 0; node < runs.size(); ++node) {
        auto [lo, hi, depth] = runs[node];
        if (lo < hi && sorted[lo].text.size() == depth)  // the path itself (distinct patterns)
            m_Nodes[node].end = static_cast<std::uint32_t>(sorted[lo++].id);
        m_Nodes[node].first = static_cast<std::uint32_t>(runs.size());
        while (lo < hi) {
            const char c = sorted[lo].text[depth];
            std::size_t end = lo + 1;
            while (end < hi && sorted[end].text[depth] == c) ++end;
            if (node == 0)
                m_Root[static_cast<unsigned char>(c)] = static_cast<std::uint32_t>(runs.size());
            runs.push_back({lo, end, depth + 1});
            m_Nodes.push_back({});
            m_Label.push_back(static_cast<unsigned char>(c));
            ++m_Nodes[node].count;
            lo = end;
        }
    }
    for (Node& n : m_Nodes) n.below = n.end;
    for (std::size_t node = runs.size(); node-- > 0;)
        for (std::uint32_t i = 0; i < m_Nodes[node].count; ++i)
            m_Nodes[node].below =
                std::min(m_Nodes[node].below, m_Nodes[m_Nodes[node].first + i].below);
}

// The failure links and each node's lowest pattern that ends its path, breadth first: a link
// leads to a shallower node, whose own are known by then.
void PatternAutomaton::Link() {
    for (Node& n : m_Nodes) n.out = n.end;
    for (std::uint32_t u = 0; u < m_Nodes.size(); ++u)
        for (std::uint32_t v = m_Nodes[u].first; v < m_Nodes[u].first + m_Nodes[u].count; ++v) {
            m_Nodes[v].fail = u == 0 ? 0 : Step(m_Nodes[u].fail, m_Label[v]);
            m_Nodes[v].out = std::min(m_Nodes[v].end, m_Nodes[m_Nodes[v].fail].out);
        }
}

std::uint32_t PatternAutomaton::StartingAt(const char* text, std::size_t size,
                                           std::size_t q) const {
    std::uint32_t best = kNo;
    for (std::uint32_t s = 0; q < size && m_Nodes[s].below < best;) {
        s = Child(s, static_cast<unsigned char>(text[q++]));
        if (s == 0) break;
        best = std::min(best, m_Nodes[s].end);
    }
    return best;
}

std::size_t PatternAutomaton::Candidate(const char* text, std::size_t size, std::size_t q,
                                        std::size_t last) const {
    if (q > last) return kNone;
    // Every start q0 has a probe in [q0, q0 + stride), whose key lies inside the shortest
    // pattern's place; the probes' keys are tested against those of the patterns' first
    // `stride` places, four probes a step (most fail, and the tests are independent). A probe
    // that passes sends the starts it covers to the test of their own keys.
    const std::size_t stride = m_nStride, end = last + stride - 1;  // the last probe
    std::size_t p = q + stride - 1;
    auto starts = [&](std::size_t probe) {
        for (std::size_t q0 = std::max(q, probe + 1 - stride); q0 <= std::min(probe, last); ++q0)
            if (Passes(kFirst, KeyAt(text, size, q0))) return q0;
        return kNone;
    };
    for (; p + 3 * stride <= end && p + 3 * stride + 4 <= size; p += 4 * stride) {
        const bool p0 = Passes(kProbe, Key(text + p)), p1 = Passes(kProbe, Key(text + p + stride)),
                   p2 = Passes(kProbe, Key(text + p + 2 * stride)),
                   p3 = Passes(kProbe, Key(text + p + 3 * stride));
        if (p0 | p1 | p2 | p3) [[unlikely]]
            for (int i = 0; i < 4; ++i)
                if (const std::size_t found = starts(p + i * stride); found != kNone) return found;
    }
    for (; p <= end; p += stride)
        if (Passes(kProbe, KeyAt(text, size, p)))
            if (const std::size_t found = starts(p); found != kNone) return found;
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
        if (m_Nodes[s].out < best && (best = m_Nodes[s].out) == m_nLowest) break;
    }
    return best == kNo ? kNone : best;
}

}  // namespace tagsmith
