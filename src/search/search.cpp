#include "search/search.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>

#include "search/automaton.h"
#include "search/kernels.h"

namespace tagsmith {

namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr SearchVariant kAll[] = {SearchVariant::kPortable, SearchVariant::kAutomaton,
                                  SearchVariant::kSse2,     SearchVariant::kSsse3,
                                  SearchVariant::kAvx2,     SearchVariant::kAvx2Rare};

// The automaton has no loops of its own, and runs wherever the best loops do.
bool Runs(SearchVariant v) {
    return v == SearchVariant::kAutomaton || CanRun(v);
}

// How often a byte turns up in source text and the like, roughly (higher is more common); used
// to pick the two bytes of a pattern that the scans look for.
constexpr int CommonnessOf(unsigned char c) {
    if (c == ' ' || c == '\n') return 255;
    if (c == '\t' || c == 'e' || c == 't') return 200;
    if (c >= 'a' && c <= 'z') return 150;
    if (c == '_' || c == '(' || c == ')' || c == ';' || c == ',' || c == '.' || c == '=')
        return 120;
    if (c >= '0' && c <= '9') return 100;
    if (c >= 'A' && c <= 'Z') return 80;
    if (c < 0x80) return 60;
    return 40;
}

struct CommonnessTable {
    unsigned char value[256];
    constexpr CommonnessTable() : value() {
        for (int c = 0; c < 256; ++c) value[c] = static_cast<unsigned char>(CommonnessOf(c));
    }
};
constexpr CommonnessTable kCommonness;

int Commonness(char c) {
    return kCommonness.value[static_cast<unsigned char>(c)];
}

Anchors ChooseAnchors(std::string_view p) {
    if (p.size() == 1) return {0, 0};
    std::size_t rarest = 0, next = 1;
    if (Commonness(p[1]) < Commonness(p[0])) std::swap(rarest, next);
    for (std::size_t i = 2; i < p.size(); ++i) {
        const int c = Commonness(p[i]);
        if (c < Commonness(p[rarest])) {
            next = rarest;
            rarest = i;
        } else if (c < Commonness(p[next])) {
            next = i;
        }
    }
    return {rarest, next};
}

// Where the rarest anchor byte of a pattern is rarer than a lowercase letter or a digit: then
// it alone is scanned for first, where the vector loops can.
bool IsRare(char c) {
    return Commonness(c) <= Commonness('A');
}

// The best vector loops this CPU runs.
SearchVariant BestLoops() {
    SearchVariant best = SearchVariant::kPortable;
    for (const SearchVariant v : kAll)
        if (CanRun(v)) best = v;
    return best;
}

SearchVariant BestVariant() {
    if (const char* name = std::getenv("TAGSMITH_SEARCH"))
        for (const SearchVariant v : kAll)
            if (NameOf(v) == name && Runs(v)) return v;
    return BestLoops();
}

// The variant in use: its vector loops (nullptr: the portable code), looked up once, since the
// rewriter searches back for a line start once for every line it replaces; and whether every
// PatternSet takes the automaton.
struct Active {
    const SearchKernels* kernels;
    bool automaton;
};
Active ActiveOf(SearchVariant v) {
    if (v == SearchVariant::kAutomaton) return {KernelsOf(BestLoops()), true};
    return {KernelsOf(v), false};
}
Active& ActiveVariant() {
    static Active active = ActiveOf(BestVariant());
    return active;
}
const SearchKernels* ActiveKernels() {
    return ActiveVariant().kernels;
}

// The starts q in [from, scan.last] where a pattern of scan's starts, in order until the sink
// is full, by the kernels' pair scan where there are two anchors, else (and in the portable
// code) by memchr for the rarest byte: the C library's memchr is vectorised on every host, and
// that byte is rare in the text.
void ScanPairs(const SearchKernels* kernels, const PairScan& scan, std::string_view text,
               std::size_t from, HitSink& sink) {
    if (scan.first != scan.second && kernels)
        return kernels->pairs(scan, text.data(), text.size(), from, sink);
    const char* t = text.data();
    for (std::size_t q = from; q <= scan.last;) {
        const void* hit = std::memchr(t + q + scan.first, scan.a, scan.last - q + 1);
        if (!hit) break;
        q = static_cast<std::size_t>(static_cast<const char*>(hit) - t) - scan.first;
        if (t[q + scan.second] == scan.b)
            if (const std::size_t id = FirstStartingAt(scan.patterns, t, text.size(), q);
                id != kNone)
                if (sink.Add(q, id)) return;
        ++q;
    }
}

// A queue never holds more hits than this: enough that entering the scan costs little per hit.
constexpr std::size_t kQueueRoom = 64;

bool Earlier(const PatternSet::Hit& x, const PatternSet::Hit& y) {
    return x.at < y.at || (x.at == y.at && x.id < y.id);
}

const LeadByteTable* g_pLeadBytes = nullptr;

constexpr std::uint64_t ByteSwap(std::uint64_t x) {
    std::uint64_t y = 0;
    for (int i = 0; i < 8; ++i, x >>= 8) y = y << 8 | (x & 0xFF);
    return y;
}

// With double-byte characters: the first of the byte-wise hits that find(i) gives (the first at
// or after i) that starts a character. Walking the characters from `from` costs one pass over
// the text in all, however many hits fall inside a character.
template <class Find>
std::size_t FirstAtCharacter(std::string_view text, std::size_t from, Find find) {
    const LeadByteTable& lead = *g_pLeadBytes;
    std::size_t mark = from;  // a character starts here
    for (std::size_t hit = find(from); hit != kNone; hit = find(hit + 1)) {
        while (mark < hit) mark += lead[static_cast<unsigned char>(text[mark])] ? 2 : 1;
        if (mark == hit) return hit;
    }
    return kNone;
}

// The numbers of the distinct patterns that are not empty, each by its first, in order, and in
// `bytes` their length; through a flat hashed set (of the numbers seen, plus one: 0 is empty),
// for a million rules without an allocation each.
std::vector<std::size_t> FirstOfEach(const std::vector<std::string_view>& patterns,
                                     std::size_t& bytes) {
    std::vector<std::size_t> ids;
    ids.reserve(patterns.size());
    const unsigned bits = static_cast<unsigned>(std::bit_width(patterns.size())) + 1;
    std::vector<std::size_t> seen(std::size_t{1} << bits, 0);
    const std::hash<std::string_view> hash;
    for (std::size_t id = 0; id < patterns.size(); ++id) {
        if (patterns[id].empty()) continue;
        std::size_t at = hash(patterns[id]) & (seen.size() - 1);
        while (seen[at] != 0 && patterns[seen[at] - 1] != patterns[id])
            at = (at + 1) & (seen.size() - 1);
        if (seen[at] != 0) continue;  // given before
        seen[at] = id + 1;
        ids.push_back(id);
        bytes += patterns[id].size();
    }
    return ids;
}

}  // namespace

std::vector<SearchVariant> SearchVariants() {
    std::vector<SearchVariant> variants;
    for (const SearchVariant v : kAll)
        if (Runs(v)) variants.push_back(v);
    return variants;
}

void UseSearchVariant(SearchVariant v) {
    if (Runs(v)) ActiveVariant() = ActiveOf(v);
}

std::string_view NameOf(SearchVariant v) {
    switch (v) {
        case SearchVariant::kPortable:
            return "portable";
        case SearchVariant::kAutomaton:
            return "automaton";
        case SearchVariant::kSse2:
            return "sse2";
        case SearchVariant::kSsse3:
            return "ssse3";
        case SearchVariant::kAvx2:
            return "avx2";
        case SearchVariant::kAvx2Rare:
            return "avx2rare";
    }
    return "?";
}

void UseLeadBytes(const LeadByteTable* leadBytes) {
    g_pLeadBytes = leadBytes;
}

bool SearchIsBytewise() {
    return g_pLeadBytes == nullptr;
}

std::size_t FindByte(std::string_view text, char c, std::size_t from) {
    if (!g_pLeadBytes) return detail::FindByteBytewise(text, c, from);
    return FirstAtCharacter(text, from,
                            [&](std::size_t at) { return detail::FindByteBytewise(text, c, at); });
}

std::size_t FindLastByte(std::string_view text, char c, std::size_t from) {
    if (from >= text.size()) return kNone;
    if (const SearchKernels* kernels = ActiveKernels()) {
        const char* hit = kernels->lastByte(text.data() + from, text.data() + text.size(), c);
        return hit ? static_cast<std::size_t>(hit - text.data()) : kNone;
    }
    // Eight bytes a step, in plain C++.
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kLow7 = 0x7F7F7F7F7F7F7F7Fu;
    const std::uint64_t pattern = kOnes * static_cast<unsigned char>(c);
    std::size_t end = text.size();
    for (; end >= from + 8; end -= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + end - 8, 8);
        if (std::endian::native == std::endian::big) word = ByteSwap(word);
        const std::uint64_t v = word ^ pattern;  // a byte equal to c is 0 here
        // The high bit of each byte that is 0, exactly (no carry crosses a byte).
        const std::uint64_t zero = ~(((v & kLow7) + kLow7) | v) & ~kLow7;
        if (zero) return end - 8 + static_cast<std::size_t>((63 - std::countl_zero(zero)) / 8);
    }
    while (end > from)
        if (text[--end] == c) return end;
    return kNone;
}

void CopyBytes(char* dst, const char* src, std::size_t n) {
    if (const SearchKernels* kernels = ActiveKernels()) return kernels->copy(dst, src, n);
    std::memmove(dst, src, n);
}

std::size_t CopyWithCrLf(const char* in, std::size_t n, char* out) {
    if (const SearchKernels* kernels = ActiveKernels()) return kernels->crLfCopy(in, n, out);
    // Byte by byte where no vector loops run.
    return static_cast<std::size_t>(CopyWithCrLfBytes(in, in + n, out) - out);
}

const char* FindBareLf(const char* p, const char* end) {
    if (const SearchKernels* kernels = ActiveKernels()) return kernels->bareLf(p, end);
    return FindBareLfBytes(p, end, false);
}

Needle::Needle(std::string_view pattern) : m_Pattern(pattern) {
    if (!pattern.empty()) m_Anchors = ChooseAnchors(pattern);
}

std::size_t Needle::FindIn(std::string_view text, std::size_t from) const {
    if (!g_pLeadBytes || m_Pattern.empty()) return FindBytewise(text, from);
    return FirstAtCharacter(text, from, [&](std::size_t at) { return FindBytewise(text, at); });
}

std::size_t Needle::FindBytewise(std::string_view text, std::size_t from) const {
    const std::string_view needle = m_Pattern;
    if (from > text.size() || needle.size() > text.size() - from) return kNone;
    if (needle.empty()) return from;
    const Pattern one{needle, 0};
    const PairScan scan{m_Anchors.first,
                        m_Anchors.second,
                        needle[m_Anchors.first],
                        needle[m_Anchors.second],
                        text.size() - needle.size(),
                        {&one, 1},
                        IsRare(needle[m_Anchors.first])};
    Hit hit{kNone, kNone};
    HitSink sink{&hit, 1};
    ScanPairs(ActiveKernels(), scan, text, from, sink);
    return hit.at;
}

PatternSet::PatternSet(const std::vector<std::string_view>& patterns)
    : m_pKernels(ActiveKernels()) {
    std::size_t bytes = 0;
    const std::vector<std::size_t> ids = FirstOfEach(patterns, bytes);
    // Their bytes side by side, in one allocation: thousands of PATTERNs take no string each.
    m_pBytes.reset(new char[bytes]);
    m_Texts.reserve(ids.size());
    for (char* at = m_pBytes.get(); const std::size_t id : ids) {
        m_Texts.emplace_back(at, patterns[id].size());
        at = std::copy(patterns[id].begin(), patterns[id].end(), at);
    }
    if ((ActiveVariant().automaton || m_Texts.size() >= kManyPatterns) &&
        patterns.size() < std::numeric_limits<std::uint32_t>::max()) {
        std::vector<Pattern> all;
        all.reserve(m_Texts.size());
        for (std::size_t i = 0; i < m_Texts.size(); ++i) all.push_back({m_Texts[i], ids[i]});
        m_pAutomaton = std::make_unique<PatternAutomaton>(std::move(all), m_pKernels);
        TeddyInFront();
        Reset();
        return;
    }
    // Group by anchors through a map.
    std::unordered_map<std::string, std::size_t> groupOf;
    for (std::size_t i = 0; i < m_Texts.size(); ++i) {
        const std::string_view p = m_Texts[i];
        const Anchors an = ChooseAnchors(p);
        std::string key(reinterpret_cast<const char*>(&an), sizeof an);
        key += p[an.first];
        key += p[an.second];
        const auto [it, added] = groupOf.try_emplace(std::move(key), m_Groups.size());
        if (added) {
            Group& g = m_Groups.emplace_back();
            g.anchors = an;
            g.a = p[an.first];
            g.b = p[an.second];
            g.shortest = p.size();
        }
        Group& g = m_Groups[it->second];
        g.shortest = std::min(g.shortest, p.size());
        g.patterns.push_back({p, ids[i]});
    }
    MakeTeddy();
    if (m_Teddy.enabled)
        m_pOnly = &m_Teddy.queue;
    else if (m_Groups.size() == 1)
        m_pOnly = &m_Groups.front().queue;
    // A pattern of one byte is looked for by memchr, which watches nothing.
    m_bCanWatch = m_pKernels &&
                  (m_Teddy.enabled || (m_Groups.size() == 1 &&
                                       m_Groups[0].anchors.first != m_Groups[0].anchors.second));
    Reset();
}

PatternSet::~PatternSet() = default;

PatternSet::Hit PatternSet::NextStart(std::string_view text, std::size_t from, Walk& walk) {
    walk = {};
    if (m_Teddy.enabled) return Next(text, from);  // the filter in front, its hits queued
    return m_pAutomaton->Next(text, from, &walk);
}

std::size_t PatternSet::LowestIn(std::string_view text, std::size_t from, std::size_t to,
                                 std::size_t spent) const {
    return m_pAutomaton->LowestIn(text, from, to, spent);
}

std::size_t PatternSet::StartWork() const {
    return m_pAutomaton->Work();
}

// Many patterns that share few first three bytes (one set of them per bucket) are found by the
// Teddy filter of the vector loops, each candidate told by the automaton's trie.
void PatternSet::TeddyInFront() {
    if (ActiveVariant().automaton || !m_pKernels || !m_pKernels->teddy) return;
    // The distinct first three bytes, given up at the ninth.
    std::vector<std::string_view> heads;
    for (const std::string_view p : m_Texts) {
        if (p.size() < 3) return;
        const std::string_view head = p.substr(0, 3);
        if (std::find(heads.begin(), heads.end(), head) != heads.end()) continue;
        if (heads.size() == 8) return;
        heads.push_back(head);
    }
    for (std::size_t bucket = 0; bucket < heads.size(); ++bucket)
        for (std::size_t i = 0; i < 3; ++i) {
            const auto c = static_cast<unsigned char>(heads[bucket][i]);
            m_Teddy.lo[i][c & 15] |= static_cast<unsigned char>(1u << bucket);
            m_Teddy.hi[i][c >> 4] |= static_cast<unsigned char>(1u << bucket);
        }
    m_Teddy.enabled = true;
    m_Teddy.shortest = m_pAutomaton->Shortest();
    m_pOnly = &m_Teddy.queue;
    m_bCanWatch = true;
}

void PatternSet::MakeTeddy() {
    // A pass per group is cheaper for a few groups; patterns under three bytes filter poorly.
    std::size_t shortest = std::numeric_limits<std::size_t>::max();
    for (const Group& g : m_Groups) shortest = std::min(shortest, g.shortest);
    if (m_Groups.size() < 3 || shortest < 3 || !m_pKernels || !m_pKernels->teddy) return;
    m_Teddy.enabled = true;
    m_Teddy.shortest = shortest;
    std::size_t n = 0;
    for (const Group& g : m_Groups) {
        for (const Pattern& p : g.patterns) {
            const std::size_t bucket = n++ % 8;
            m_Teddy.buckets[bucket].push_back(p);
            for (std::size_t i = 0; i < 3; ++i) {
                const auto c = static_cast<unsigned char>(p.text[i]);
                m_Teddy.lo[i][c & 15] |= static_cast<unsigned char>(1u << bucket);
                m_Teddy.hi[i][c >> 4] |= static_cast<unsigned char>(1u << bucket);
            }
        }
    }
    for (auto& bucket : m_Teddy.buckets)
        std::sort(bucket.begin(), bucket.end(),
                  [](const Pattern& x, const Pattern& y) { return x.id < y.id; });
}

void PatternSet::Reset() {
    auto reset = [](Queue& q) { q.head = q.count = q.resume = 0, q.done = false; };
    for (Group& g : m_Groups) reset(g.queue), g.common = false;
    reset(m_Teddy.queue);
    m_nCleanFrom = m_nCleanUntil = 0;
}

void PatternSet::PrepareWatch(const Queue& q, std::size_t start, HitSink& sink) const {
    if (&q == m_pOnly) {
        sink.watch = m_nWatch;
        sink.watchAlso = m_nWatchAlso;
    }
    sink.clean = start;
}

void PatternSet::NoteClean(std::size_t start, const HitSink& sink) {
    if (sink.clean <= start) return;  // nothing new
    if (start >= m_nCleanFrom && start <= m_nCleanUntil) {
        m_nCleanUntil = std::max(m_nCleanUntil, sink.clean);
    } else {
        m_nCleanFrom = start;
        m_nCleanUntil = sink.clean;
    }
}

template <class Scan>
PatternSet::Hit PatternSet::Front(Queue& q, std::string_view text, std::size_t shortest,
                                  std::size_t from, Scan scan) {
    for (;;) {
        if (const Hit* hit = q.Ahead(from)) return *hit;
        if (q.done) return {kNone, kNone};
        // A queue that filled up grows: hits are coming thick.
        if (q.count == q.hits.size() && q.hits.size() < kQueueRoom)
            q.hits.resize(std::max<std::size_t>(1, 2 * q.hits.size()));
        HitSink sink{q.hits.data(), q.hits.size()};
        const std::size_t start = std::max(from, q.resume);
        if (start <= text.size() && shortest <= text.size() - start) {
            PrepareWatch(q, start, sink);
            scan(start, sink);
            NoteClean(start, sink);
        }
        q.head = 0;
        q.count = sink.n;
        q.done = !sink.Full();
        if (q.count) q.resume = q.hits[q.count - 1].at + 1;
    }
}

PatternSet::Hit PatternSet::NextOf(Group& g, std::string_view text, std::size_t from) {
    return Front(g.queue, text, g.shortest, from, [&](std::size_t start, HitSink& sink) {
        const PairScan scan{
            g.anchors.first, g.anchors.second,        g.a, g.b, text.size() - g.shortest,
            g.patterns,      !g.common && IsRare(g.a)};
        ScanPairs(m_pKernels, scan, text, start, sink);
        g.common = g.common || sink.gaveWay;
    });
}

PatternSet::Hit PatternSet::NextOfTeddy(std::string_view text, std::size_t from) {
    return Front(m_Teddy.queue, text, m_Teddy.shortest, from,
                 [&](std::size_t start, HitSink& sink) {
                     TeddyTables tables{m_Teddy.lo, m_Teddy.hi, {}, m_pAutomaton.get()};
                     for (int i = 0; i < 8; ++i) tables.buckets[i] = m_Teddy.buckets[i];
                     m_pKernels->teddy(tables, text.data(), text.size(), start, sink);
                 });
}

PatternSet::Hit PatternSet::NextScanned(std::string_view text, std::size_t from) {
    if (m_pAutomaton && !m_Teddy.enabled) return m_pAutomaton->Next(text, from);
    if (m_Teddy.enabled) return NextOfTeddy(text, from);
    if (m_Groups.size() == 1) return NextOf(m_Groups.front(), text, from);  // the usual case
    Hit earliest{kNone, kNone};
    for (Group& g : m_Groups)
        if (const Hit hit = NextOf(g, text, from); Earlier(hit, earliest)) earliest = hit;
    return earliest;
}

}  // namespace tagsmith
