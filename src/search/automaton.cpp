#include "search/automaton.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "search/kernels.h"

namespace tagsmith {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// The patterns in the order of their bytes: of their first eight bytes as a number (zero past a
// short one's end), which is theirs, the rest compared only where those are the same.
std::vector<Pattern> SortedByBytes(std::span<const Pattern> patterns) {
    struct Entry {
        std::uint64_t head;
        std::uint32_t index;
    };
    std::vector<Entry> order;
    order.reserve(patterns.size());
    for (std::uint32_t i = 0; i < patterns.size(); ++i) {
        std::uint64_t head = 0;
        const std::string_view t = patterns[i].text;
        for (std::size_t j = 0; j < 8; ++j)
            head = head << 8 | (j < t.size() ? static_cast<unsigned char>(t[j]) : 0u);
        order.push_back({head, i});
    }
    std::sort(order.begin(), order.end(), [&](const Entry& x, const Entry& y) {
        if (x.head != y.head) return x.head < y.head;
        return patterns[x.index].text < patterns[y.index].text;
    });
    std::vector<Pattern> sorted;
    sorted.reserve(patterns.size());
    for (const Entry& e : order) sorted.push_back(patterns[e.index]);
    return sorted;
}

}  // namespace

std::size_t LowestStartingAt(const PatternAutomaton& trie, const char* text, std::size_t size,
                             std::size_t q) {
    // A place past the last where the shortest pattern fits has no pattern; the key needs it.
    return q + trie.Shortest() <= size ? trie.LowestAt(text, size, q) : kNone;
}

PatternAutomaton::PatternAutomaton(std::vector<Pattern> given, const SearchKernels* kernels)
    : m_Patterns(std::move(given)), m_pProbes(kernels ? kernels->probes : nullptr) {
    const std::span<const Pattern> patterns = m_Patterns;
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
    // The distinct keys of the patterns' first m_nStride places (PATTERNs that share their
    // first bytes share most of them), marked first ones in the low bit.
    std::vector<std::uint32_t> keys;
    keys.reserve(patterns.size() * m_nStride);
    for (const Pattern& p : patterns)
        for (std::size_t j = 0; j < m_nStride; ++j) {
            char head[4] = {};
            std::memcpy(head, p.text.data() + j, keyBytes);
            keys.push_back(Key(head));
        }
    // About 128 bits a key (counted with repeats, which a sort would cost more to drop than
    // they cost here): few probes pass by chance, and the table stays in the caches.
    const unsigned probeBits =
        std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(keys.size() * 128)), 9, 21);
    m_ProbeBits.assign(std::size_t{1} << (probeBits - 3), 0);
    m_Probe = {m_ProbeBits.data(), m_nKeyMask, 32 - probeBits, m_nStride, {}};
    for (std::size_t i = 0; i < 32; ++i)  // each half's four keys of four bytes, stride apart
        m_Probe.spread[i] = static_cast<unsigned char>((i % 16) / 4 * m_nStride + i % 4);
    for (const std::uint32_t key : keys) {
        const std::uint32_t h = m_Probe.Hash(key);
        m_ProbeBits[h >> 3] |= static_cast<unsigned char>(1u << (h & 7));
    }
    // The first keys, by two hashes into a table of bits, about 64 bits a key: a start passes
    // both about once in four thousand by chance.
    const unsigned bits =
        std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(patterns.size() * 64)), 12, 20);
    m_nShift = 32 - bits;
    m_FirstBits.assign(std::size_t{1} << (bits - 3), 0);
    auto mark = [&](std::uint32_t h) {
        m_FirstBits[h >> 3] |= static_cast<unsigned char>(1u << (h & 7));
    };
    for (std::size_t i = 0; i < keys.size(); i += m_nStride) {
        mark(Hash(keys[i]));
        mark(Hash2(keys[i]));
    }
    MapHeads();
    if (m_bTrieNeeded) Build();
}

// Each pattern's head (its first bytes, up to eight, as many as every pattern has) to the
// patterns that start with it, by open addressing with room for 1.5 to 3 times as many (most
// heads looked up are of none, and those end at an empty entry). Heads
// longer than the filter's keys split the patterns that share their first bytes (get_, set_)
// early: most heads then have one pattern or a few, told by a comparison each. Where one has
// more, the Level below it splits them.
void PatternAutomaton::MapHeads() {
    std::vector<Pattern>& patterns = m_Patterns;
    m_nHeadBytes = std::min<std::size_t>(8, m_nShortest);
    unsigned char mask[8] = {};  // as a load holds the head's bytes, on any host
    std::fill_n(mask, m_nHeadBytes, 0xFF);
    std::memcpy(&m_nHeadMask, mask, 8);
    const unsigned bits = std::max<unsigned>(
        4, static_cast<unsigned>(std::bit_width(patterns.size() + patterns.size() / 2)));
    m_nHeadShift = 64 - bits;
    m_Heads.assign(std::size_t{1} << bits, HeadNode{});
    std::vector<std::uint32_t> placeOf(patterns.size());  // first the slot, then the place
    for (std::uint32_t i = 0; i < patterns.size(); ++i) {
        const std::uint64_t head = HeadAt(patterns[i].text.data(), patterns[i].text.size(), 0);
        std::size_t at = HeadSlot(head);
        while (m_Heads[at].count != 0 && m_Heads[at].head != head)
            at = (at + 1) & (m_Heads.size() - 1);
        m_Heads[at].head = head;
        ++m_Heads[at].count;
        placeOf[i] = static_cast<std::uint32_t>(at);
    }
    // Each head's patterns together, in the order given (of their numbers, as PatternSet gives
    // them): each one's place, `first` counting up as the place of the next.
    std::uint32_t next = 0;
    for (HeadNode& k : m_Heads) {
        k.first = next;
        next += k.count;
    }
    for (std::uint32_t& at : placeOf) at = m_Heads[at].first++;
    for (HeadNode& k : m_Heads) k.first -= k.count;
    // Moved to their places in the vector itself, a cycle at a time: no second copy.
    for (std::uint32_t i = 0; i < patterns.size(); ++i)
        while (placeOf[i] != i) {
            const std::uint32_t to = placeOf[i];
            std::swap(patterns[i], patterns[to]);
            std::swap(placeOf[i], placeOf[to]);
        }
    MakeLevels();
}

// The levels below the heads of many, and below their parts of many, without a recursion as
// deep as a long run of bytes that they share. Levels pay where a step takes several bytes;
// where the patterns share long runs that steps of a byte split one by one (runs of one byte
// of every length), they cost more to make than the trie, which walks those.
void PatternAutomaton::MakeLevels() {
    std::vector<Part> parts;
    std::vector<Pending> pending;
    for (HeadNode& k : m_Heads) {
        if (k.count <= kFewPatterns) continue;
        const std::size_t levels = m_Levels.size(), made = parts.size();
        const auto headBytes = static_cast<std::uint32_t>(m_nHeadBytes);
        const std::uint32_t level = Split(k.first, k.count, headBytes, parts, pending);
        for (std::size_t work = k.count; !pending.empty() && work <= 8 * std::size_t{k.count};) {
            const auto [index, depth] = pending.back();
            pending.pop_back();
            work += parts[index].count;
            parts[index].first =
                Split(parts[index].first, parts[index].count, depth, parts, pending);
        }
        if (pending.empty()) {
            k.first = level;
            continue;
        }
        pending.clear();
        m_Levels.resize(levels);
        parts.resize(made);
        k.first |= kByTrie;  // the trie's node of the head, once the trie is made
        m_bTrieNeeded = true;
    }
    MapParts(parts);
}

// The trie's nodes of the heads it walks, in place of their first patterns.
void PatternAutomaton::MapHeadNodes() {
    for (HeadNode& k : m_Heads) {
        if (k.count <= kFewPatterns || !(k.first & kByTrie)) continue;
        const Pattern& p = m_Patterns[k.first & ~kByTrie];
        std::uint32_t node = 0;
        for (std::size_t j = 0; j < m_nHeadBytes; ++j)
            node = Child(node, static_cast<unsigned char>(p.text[j]));
        k.first = kByTrie | node;
    }
}

// Splits m_Patterns[lo, lo + n), which share their first `depth` bytes, by the bytes after
// those, each part together in the order it had (a part's few are compared as a head's are),
// and a part of more than kFewPatterns left in `pending` to split. The number of the Level.
std::uint32_t PatternAutomaton::Split(std::uint32_t lo, std::uint32_t n, std::uint32_t depth,
                                      std::vector<Part>& parts, std::vector<Pending>& pending) {
    const auto level = static_cast<std::uint32_t>(m_Levels.size());
    Level lv{.mask = 0, .depth = depth, .step = 8, .end = kNo, .below = kNo};
    std::uint32_t path = lo;
    for (std::uint32_t i = lo; i < lo + n; ++i) {
        const Pattern& p = m_Patterns[i];
        lv.below = std::min(lv.below, static_cast<std::uint32_t>(p.id));
        if (p.text.size() == depth)  // the path itself (distinct patterns: one at most)
            lv.end = static_cast<std::uint32_t>(p.id), path = i;
        else
            lv.step = std::min(lv.step, static_cast<std::uint32_t>(p.text.size() - depth));
    }
    const auto at = m_Patterns.begin() + lo;
    if (lv.end != kNo) {  // first, out of the parts
        std::rotate(at, at + (path - lo), at + (path - lo) + 1);
        ++lo, --n;
    }
    unsigned char mask[8] = {};
    std::fill_n(mask, lv.step, 0xFF);
    std::memcpy(&lv.mask, mask, 8);
    m_Levels.push_back(lv);
    auto keyOf = [&](const Pattern& p) {
        return Load8(p.text.data(), p.text.size(), depth) & lv.mask;
    };
    // The parts in the order of their first patterns, by a small table of their keys; where all
    // share the key (a run of one byte), there is nothing to move.
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> partOf(n), start;
    const unsigned bits = static_cast<unsigned>(std::bit_width(2u * n));
    std::vector<std::uint32_t> table(std::size_t{1} << bits, kNo);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t key = keyOf(m_Patterns[lo + i]);
        std::size_t h = (key * 0x9E3779B97F4A7C15u) >> (64 - bits);
        while (table[h] != kNo && keys[table[h]] != key) h = (h + 1) & (table.size() - 1);
        if (table[h] == kNo) {
            table[h] = static_cast<std::uint32_t>(keys.size());
            keys.push_back(key);
            start.push_back(0);
        }
        ++start[partOf[i] = table[h]];
    }
    for (std::uint32_t g = 0, first = lo; g < start.size(); ++g)  // counts to first places
        first += std::exchange(start[g], first);
    if (keys.size() > 1) {
        std::vector<Pattern> moved(n);
        std::vector<std::uint32_t> next = start;
        for (std::uint32_t i = 0; i < n; ++i) moved[next[partOf[i]]++ - lo] = m_Patterns[lo + i];
        std::copy(moved.begin(), moved.end(), m_Patterns.begin() + lo);
    }
    for (std::uint32_t g = 0; g < keys.size(); ++g) {
        const std::uint32_t first = start[g];
        const std::uint32_t count = (g + 1 < keys.size() ? start[g + 1] : lo + n) - first;
        if (count > kFewPatterns) pending.push_back({parts.size(), depth + lv.step});
        parts.push_back({keys[g], level, first, count});
    }
    return level;
}

// The parts by open addressing in a table with room for two to four times as many.
void PatternAutomaton::MapParts(const std::vector<Part>& parts) {
    const unsigned bits =
        std::max<unsigned>(4, static_cast<unsigned>(std::bit_width(2 * parts.size())));
    m_nPartShift = 64 - bits;
    m_Parts.assign(std::size_t{1} << bits, Part{});
    for (const Part& part : parts) {
        std::size_t at = PartSlot(part.level, part.key);
        while (m_Parts[at].count != 0) at = (at + 1) & (m_Parts.size() - 1);
        m_Parts[at] = part;
    }
}

const PatternAutomaton::Part* PatternAutomaton::PartOf(std::uint32_t level,
                                                       std::uint64_t key) const {
    for (std::size_t at = PartSlot(level, key);; at = (at + 1) & (m_Parts.size() - 1)) {
        const Part& part = m_Parts[at];
        if (part.count == 0) return nullptr;
        if (part.key == key && part.level == level) return &part;
    }
}

const PatternAutomaton::HeadNode* PatternAutomaton::NodeOfHead(std::uint64_t head) const {
    for (std::size_t at = HeadSlot(head);; at = (at + 1) & (m_Heads.size() - 1)) {
        const HeadNode& k = m_Heads[at];
        if (k.count == 0) return nullptr;
        if (k.head == head) return &k;
    }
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
// of that order, and its children split the run by the byte that follows the node's path. A
// node's children are made together, and the first child's subtree next (depth first), so that
// the nodes of a pattern's own tail follow each other in memory.
void PatternAutomaton::Build() {
    const std::span<const Pattern> patterns = m_Patterns;
    const std::vector<Pattern> sorted = SortedByBytes(patterns);
    // The nodes whose children are still to make, each with its run of `sorted`.
    struct Run {
        std::uint32_t node, lo, hi, depth;
    };
    // Room for the most nodes there can be: a large block's pages are only taken where used.
    std::size_t most = 1;
    for (const Pattern& p : patterns) most += p.text.size();
    m_Nodes.reserve(most);
    m_Label.reserve(most + 8);
    std::vector<Run> toMake{{0, 0, static_cast<std::uint32_t>(sorted.size()), 0}};
    m_Nodes.push_back({}), m_Label.push_back(0);
    while (!toMake.empty()) {
        auto [node, lo, hi, depth] = toMake.back();
        toMake.pop_back();
        if (lo < hi && sorted[lo].text.size() == depth)  // the path itself (distinct patterns)
            m_Nodes[node].end = static_cast<std::uint32_t>(sorted[lo++].id);
        const auto first = static_cast<std::uint32_t>(m_Nodes.size());
        m_Nodes[node].first = first;
        const std::size_t pending = toMake.size();
        while (lo < hi) {
            const char c = sorted[lo].text[depth];
            std::uint32_t end = lo + 1;
            while (end < hi && sorted[end].text[depth] == c) ++end;
            const auto child = static_cast<std::uint32_t>(m_Nodes.size());
            if (node == 0) m_Root[static_cast<unsigned char>(c)] = child;
            toMake.push_back({child, lo, end, depth + 1});
            m_Nodes.push_back({});
            m_Label.push_back(static_cast<unsigned char>(c));
            lo = end;
        }
        m_Nodes[node].count = static_cast<std::uint32_t>(m_Nodes.size()) - first;
        std::reverse(toMake.begin() + static_cast<std::ptrdiff_t>(pending), toMake.end());
    }
    m_Label.resize(m_Label.size() + 8);  // for Child's 8-byte loads
    // A node's children come after it.
    for (Node& n : m_Nodes) n.below = n.end;
    for (std::size_t node = m_Nodes.size(); node-- > 0;)
        for (std::uint32_t i = 0; i < m_Nodes[node].count; ++i)
            m_Nodes[node].below =
                std::min(m_Nodes[node].below, m_Nodes[m_Nodes[node].first + i].below);
    MapHeadNodes();
}

// The failure links and each node's lowest pattern that ends its path, breadth first: a link
// leads to a shallower node, whose own are known by then.
void PatternAutomaton::Link() {
    m_bLinked = true;
    m_Links.resize(m_Nodes.size());
    m_Depth.assign(m_Nodes.size(), 0);
    for (std::size_t n = 0; n < m_Nodes.size(); ++n) m_Links[n].out = m_Nodes[n].end;
    std::vector<std::uint32_t> order{0};
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::uint32_t u = order[k];
        for (std::uint32_t v = m_Nodes[u].first; v < m_Nodes[u].first + m_Nodes[u].count; ++v) {
            m_Links[v].fail = u == 0 ? 0 : Step(m_Links[u].fail, m_Label[v]);
            m_Links[v].out = std::min(m_Nodes[v].end, m_Links[m_Links[v].fail].out);
            m_Depth[v] = m_Depth[u] + 1;
            order.push_back(v);
        }
    }
}

std::uint32_t PatternAutomaton::StartingAt(const char* text, std::size_t size, std::size_t q,
                                           PatternSet::Walk& walk) const {
    // The patterns of the head, a comparison each where they are few; where they are more, a
    // lookup a level to the part of them that the text's next bytes lead to.
    if (size - q < m_nHeadBytes) return kNo;
    const HeadNode* k = NodeOfHead(HeadAt(text, size, q));
    walk = {0, 1};
    if (!k) return kNo;
    std::uint32_t first = k->first, count = k->count, best = kNo;
    if (count > kFewPatterns && (first & kByTrie))
        return WalkTrie(first & ~kByTrie, text, size, q, walk);
    while (count > kFewPatterns) {
        const Level& lv = m_Levels[first];
        if (lv.end < best) best = lv.end, walk.end = q + lv.depth;
        ++walk.nodes;
        if (lv.below >= best || size - q < lv.depth + lv.step) return best;
        const Part* part = PartOf(first, Load8(text, size, q + lv.depth) & lv.mask);
        if (!part) return best;
        first = part->first, count = part->count;
    }
    for (std::uint32_t i = first; i < first + count; ++i) {
        const Pattern& p = m_Patterns[i];
        if (p.id < best && p.text.size() <= size - q &&
            SameBytes(text + q, p.text.data(), p.text.size()))
            best = static_cast<std::uint32_t>(p.id), walk.end = q + p.text.size();
    }
    walk.nodes += count;
    return best;
}

std::uint32_t PatternAutomaton::WalkTrie(std::uint32_t s, const char* text, std::size_t size,
                                         std::size_t q, PatternSet::Walk& walk) const {
    std::uint32_t best = m_Nodes[s].end;
    if (best != kNo) walk.end = q + m_nHeadBytes;
    for (std::size_t at = q + m_nHeadBytes; at < size && m_Nodes[s].below < best; ++walk.nodes) {
        s = Child(s, static_cast<unsigned char>(text[at++]));
        if (s == 0) break;
        if (m_Nodes[s].end < best) best = m_Nodes[s].end, walk.end = at;
    }
    return best;
}

namespace {

// The probes' batches without vectors, as SearchKernels::probes: a batch is tested without a
// branch for each probe, since most batches have none or few that pass, and a branch on each
// probe would often be guessed wrong.
std::size_t ProbesPlain(const ProbeFilter& f, const char* text, std::size_t size, std::size_t p,
                        std::size_t last, std::uint32_t& passed) {
    const std::size_t stride = f.stride, span = (kProbeBatch - 1) * stride;
    // The loop's own copies of what it reads, which no store can change.
    const unsigned char* table = f.bits;
    const std::uint32_t keyMask = f.keyMask;
    const unsigned shift = f.shift;
    for (; p + span <= last && p + span + 4 <= size; p += kProbeBatch * stride) {
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < kProbeBatch; ++i) {
            std::uint32_t w;
            std::memcpy(&w, text + p + i * stride, 4);
            const std::uint32_t h = ((w & keyMask) * ProbeFilter::kMultiplier) >> shift;
            bits |= static_cast<std::uint32_t>(table[h >> 3] >> (h & 7) & 1) << i;
        }
        if (bits) {
            passed = bits;
            return p;
        }
    }
    passed = 0;
    return p;
}

}  // namespace

std::size_t PatternAutomaton::Candidate(const char* text, std::size_t size, std::size_t q,
                                        std::size_t last) const {
    if (q > last) return kNone;
    // Every start q0 has a probe in [q0, q0 + stride), whose key lies inside the shortest
    // pattern's place; the probes' keys are tested against those of the patterns' first
    // `stride` places. A probe that passes sends the starts it covers to the test of their own
    // keys.
    const std::size_t stride = m_nStride, end = last + stride - 1;  // the last probe
    std::size_t p = q + stride - 1;
    auto starts = [&](std::size_t probe) {
        for (std::size_t q0 = std::max(q, probe + 1 - stride); q0 <= std::min(probe, last); ++q0)
            if (const std::uint32_t key = KeyAt(text, size, q0); IsFirst(key)) return q0;
        return kNone;
    };
    const auto batches = m_pProbes ? m_pProbes : ProbesPlain;
    for (;;) {
        std::uint32_t passed;
        p = batches(m_Probe, text, size, p, end, passed);
        if (!passed) break;
        for (; passed; passed &= passed - 1)
            if (const std::size_t found = starts(p + std::countr_zero(passed) * stride);
                found != kNone)
                return found;
        p += kProbeBatch * stride;
    }
    for (; p <= end; p += stride)
        if (m_Probe.Passes(KeyAt(text, size, p)))
            if (const std::size_t found = starts(p); found != kNone) return found;
    return kNone;
}

PatternAutomaton::Hit PatternAutomaton::Next(std::string_view text, std::size_t from,
                                             PatternSet::Walk* walk) {
    if (text.size() < m_nShortest) return {kNone, kNone};
    const std::size_t last = text.size() - m_nShortest;
    // The places the filter passes, each walked in the trie, as in LowestIn; where the walks
    // that found nothing grow long past the bytes they cover (patterns that overlap everywhere
    // and end nowhere), the automaton skips to where the first pattern may start, and the walks
    // go on from there: the cost stays linear in the text.
    std::size_t base = from, spent = 0;
    for (std::size_t q = from; (q = Candidate(text.data(), text.size(), q, last)) != kNone;) {
        PatternSet::Walk found;
        const std::uint32_t id = StartingAt(text.data(), text.size(), q, found);
        m_nWork += found.nodes;
        if (id != kNo) {
            if (walk) *walk = found;
            return {q, id};
        }
        spent += found.nodes;
        if (spent <= q + 1 - base + 64) {
            ++q;
            continue;
        }
        if ((q = StartByAutomaton(text, q + 1)) == kNone) break;
        base = q, spent = 0;
    }
    return {kNone, kNone};
}

void PatternAutomaton::MakeLinks() {
    if (m_bLinked) return;
    // Only texts that need the automaton pay for its trie and its links.
    if (m_Nodes.empty()) Build();
    Link();
}

std::size_t PatternAutomaton::StartByAutomaton(std::string_view text, std::size_t from) {
    MakeLinks();
    const std::size_t last = text.size() - m_nShortest;
    for (std::size_t q = from, s = 0; q < text.size();) {
        if (s == 0 && (q = Candidate(text.data(), text.size(), q, last)) == kNone) break;
        s = Step(static_cast<std::uint32_t>(s), static_cast<unsigned char>(text[q++]));
        ++m_nWork;
        // A pattern that starts before the path would make a longer path here, or have ended.
        if (m_Links[s].out != kNo) return q - m_Depth[s];
    }
    return kNone;
}

std::size_t PatternAutomaton::LowestIn(std::string_view text, std::size_t from, std::size_t to,
                                       std::size_t spent) {
    if (to > text.size() || from >= to || to - from < m_nShortest) return kNone;
    const std::size_t last = to - m_nShortest;
    // The places the filter passes, each walked in the trie: little work where hits are few.
    // Where the walks grow long (patterns that overlap everywhere), the automaton takes the
    // rest of the stretch in one step a byte.
    std::size_t budget = to - from + 64;
    if (spent >= budget) {
        const std::uint32_t id = LowestByAutomaton(text, from, to);
        return id == kNo ? kNone : id;
    }
    budget -= spent;
    std::uint32_t best = kNo;
    std::size_t q = from;
    for (; (q = Candidate(text.data(), text.size(), q, last)) != kNone; ++q) {
        PatternSet::Walk walk;
        best = std::min(best, StartingAt(text.data(), to, q, walk));
        if (best == m_nLowest) return best;
        if (walk.nodes >= budget) break;
        budget -= walk.nodes;
    }
    if (q != kNone) best = std::min(best, LowestByAutomaton(text, q + 1, to));
    return best == kNo ? kNone : best;
}

std::uint32_t PatternAutomaton::LowestByAutomaton(std::string_view text, std::size_t from,
                                                  std::size_t to) {
    if (to - from < m_nShortest) return kNo;
    MakeLinks();
    const std::size_t last = to - m_nShortest;
    std::uint32_t best = kNo;
    for (std::size_t q = from, s = 0; q < to;) {
        // Where no pattern is under way, the filter finds where the next one may start.
        if (s == 0 && (q = Candidate(text.data(), text.size(), q, last)) == kNone) break;
        s = Step(static_cast<std::uint32_t>(s), static_cast<unsigned char>(text[q++]));
        if (m_Links[s].out < best && (best = m_Links[s].out) == m_nLowest) break;
    }
    return best;
}

}  // namespace tagsmith
