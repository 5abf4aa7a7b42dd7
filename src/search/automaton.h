#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "search/kernels.h"
#include "search/search.h"

namespace tagsmith {

// Many patterns at once, at a cost that does not grow with their number: a filter on the first
// bytes of each pattern (up to four, hashed into bit tables) finds the places where one may
// start, and the patterns that start with a place's head (its first bytes, up to eight) tell
// which do: compared one by one where they are few, else split by their next bytes, up to
// eight a step (or where steps of a byte would split them one by one, by a trie of all the
// patterns), with the failure links of an Aho-Corasick automaton for long stretches. The
// filter lets a scan skip the text where no pattern can start; the steps cost at most the
// length of the longest pattern at a place, and the automaton one step a byte for the lowest
// pattern anywhere in a stretch, however many patterns overlap there. The trie and the links
// are made where first needed.
class PatternAutomaton {
  public:
    using Pattern = PatternSet::Pattern;
    using Hit = PatternSet::Hit;

    // Distinct non-empty patterns, each with its number (below 2^32 - 1); the filter runs the
    // kernels' probes where they have them (nullptr: none).
    PatternAutomaton(std::vector<Pattern> patterns, const SearchKernels* kernels);

    // The earliest place at or after from where a pattern starts, and the lowest number of the
    // patterns starting there; walk: where that pattern ends, and the nodes the walk took.
    Hit Next(std::string_view text, std::size_t from, PatternSet::Walk* walk = nullptr);
    // The nodes Next's walks have taken and the automaton's steps for it, all told: its work.
    std::size_t Work() const { return m_nWork; }
    std::size_t Shortest() const { return m_nShortest; }
    // The lowest number of the patterns that start at text[q], q + Shortest() <= size, or npos.
    std::size_t LowestAt(const char* text, std::size_t size, std::size_t q) const {
        PatternSet::Walk walk;
        const std::uint32_t id = StartingAt(text, size, q, walk);
        return id == kNo ? std::string_view::npos : id;
    }
    // The lowest number of the patterns that lie wholly in text[from, to), or npos; spent: the
    // nodes walked for the place before from, which count against the walks' budget.
    std::size_t LowestIn(std::string_view text, std::size_t from, std::size_t to,
                         std::size_t spent = 0);

  private:
    static constexpr std::uint32_t kNo = 0xFFFFFFFF;  // no pattern

    // The node reached from s by byte c, or 0 (the root is no node's child).
    // Eight labels a step, without a branch for each: the labels of a node are distinct, and
    // m_Label has eight bytes to spare at its end.
    std::uint32_t Child(std::uint32_t s, unsigned char c) const {
        if (s == 0) return m_Root[c];
        constexpr std::uint64_t kOnes = 0x0101010101010101u, kLow7 = 0x7F7F7F7F7F7F7F7Fu;
        const Node& n = m_Nodes[s];
        const unsigned char* labels = m_Label.data() + n.first;
        for (std::uint32_t i = 0; i < n.count; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, labels + i, 8);
            const std::uint64_t v = w ^ (kOnes * c);  // a byte equal to c is 0 here
            // The high bit of each byte that is 0, exactly (no carry crosses a byte).
            if (const std::uint64_t zero = ~(((v & kLow7) + kLow7) | v) & ~kLow7) {
                // The first label is the lowest byte, or on a big-endian host the highest.
                const int bit = std::endian::native == std::endian::big ? std::countl_zero(zero)
                                                                        : std::countr_zero(zero);
                const auto at = i + static_cast<std::uint32_t>(bit / 8);
                return at < n.count ? n.first + at : 0;
            }
        }
        return 0;
    }
    // The automaton's step: the longest suffix of s's path and c that is a path of the trie.
    std::uint32_t Step(std::uint32_t s, unsigned char c) const {
        for (;;) {
            if (const std::uint32_t u = Child(s, c)) return u;
            if (s == 0) return 0;
            s = m_Links[s].fail;
        }
    }
    // The lowest number of the patterns that start at text[q], or kNo.
    // walk: where that pattern ends (0 for none), how many nodes the walk took.
    std::uint32_t StartingAt(const char* text, std::size_t size, std::size_t q,
                             PatternSet::Walk& walk) const;
    // LowestIn by the automaton, one step a byte: the lowest number of the patterns wholly in
    // text[from, to), or kNo.
    std::uint32_t LowestByAutomaton(std::string_view text, std::size_t from, std::size_t to);
    // Next's skip by the automaton, one step a byte: the first place at or after from where a
    // pattern may start (the start of the longest path of the trie that ends where the first
    // pattern from there ends), none before it; or npos where none does.
    std::size_t StartByAutomaton(std::string_view text, std::size_t from);
    void MakeLinks();
    // The first place in [q, last] that passes the filter, or npos; reads below
    // text + last + the shortest pattern's length (size at most).
    std::size_t Candidate(const char* text, std::size_t size, std::size_t q,
                          std::size_t last) const;
    std::uint32_t Key(const char* p) const;
    // The key at text[at], from fewer than four bytes near the end.
    std::uint32_t KeyAt(const char* text, std::size_t size, std::size_t at) const;
    std::uint32_t Hash(std::uint32_t key) const {
        return (key * ProbeFilter::kMultiplier) >> m_nShift;
    }
    // A second hash for the first keys, which send a place to its head: two bits to pass.
    std::uint32_t Hash2(std::uint32_t key) const { return (key * 0x85EBCA77u) >> m_nShift; }
    bool IsFirst(std::uint32_t key) const {
        auto bit = [&](std::uint32_t h) { return (m_FirstBits[h >> 3] >> (h & 7) & 1) != 0; };
        return bit(Hash(key)) && bit(Hash2(key));
    }

    // The trie of m_Patterns, and the nodes of the heads it walks.
    void Build();
    void MapHeads();
    void MapHeadNodes();
    void MakeLevels();
    std::size_t HeadSlot(std::uint64_t head) const {
        return (head * 0x9E3779B97F4A7C15u) >> m_nHeadShift;
    }
    // The head at text[at], at + m_nHeadBytes <= size.
    std::uint64_t HeadAt(const char* text, std::size_t size, std::size_t at) const {
        return Load8(text, size, at) & m_nHeadMask;
    }
    // Up to eight bytes at text[at] as a load holds them, zero past size; at < size.
    static std::uint64_t Load8(const char* text, std::size_t size, std::size_t at) {
        std::uint64_t w = 0;
        std::memcpy(&w, text + at, size - at >= 8 ? 8 : size - at);
        return w;
    }
    // The patterns that start with a head: m_Patterns[first, first + count), or where they are
    // more than kFewPatterns, `first` is the Level below the head, or with kByTrie the trie's
    // node of the head. Empty where count is 0.
    // Sixteen bytes, in a table of 1.5 to 3 times as many as the patterns: a lookup's entries
    // stay in one or two cache lines, and the table in a core's cache.
    struct HeadNode {
        std::uint64_t head = 0;
        std::uint32_t first = 0, count = 0;
    };
    static constexpr std::uint32_t kFewPatterns = 8;
    static constexpr std::uint32_t kByTrie = 0x80000000;
    // StartingAt below the trie's node s of a head: a step a byte.
    std::uint32_t WalkTrie(std::uint32_t s, const char* text, std::size_t size, std::size_t q,
                           PatternSet::Walk& walk) const;
    // The entry of the head, or nullptr.
    const HeadNode* NodeOfHead(std::uint64_t head) const;

    // Below a head (or a part) of more than kFewPatterns patterns, which share its first `depth`
    // bytes: its patterns in parts by the `step` bytes after those, as many as the shortest of
    // them has left (up to eight), each part found by one lookup of the level and the bytes.
    // A place then costs a lookup for every eight bytes or so, not a step a byte down a trie.
    struct Level {
        std::uint64_t mask = 0;  // the step's bytes of an 8-byte load
        std::uint32_t depth = 0, step = 0;
        std::uint32_t end = kNo;    // the pattern that is the path, or kNo
        std::uint32_t below = kNo;  // the lowest number of the patterns of the level
    };
    // A part: m_Patterns[first, first + count), or where they are more than kFewPatterns,
    // `first` is the Level that splits them. Empty where count is 0.
    struct Part {
        std::uint64_t key = 0;
        std::uint32_t level = 0, first = 0, count = 0;
    };
    struct Pending {  // a part to split, and the bytes its patterns share
        std::size_t part;
        std::uint32_t depth;
    };
    std::uint32_t Split(std::uint32_t lo, std::uint32_t n, std::uint32_t depth,
                        std::vector<Part>& parts, std::vector<Pending>& pending);
    void MapParts(const std::vector<Part>& parts);
    std::size_t PartSlot(std::uint32_t level, std::uint64_t key) const {
        return ((key ^ level * 0xC2B2AE3D27D4EB4Fu) * 0x9E3779B97F4A7C15u) >> m_nPartShift;
    }
    // The part of the level with the key, or nullptr.
    const Part* PartOf(std::uint32_t level, std::uint64_t key) const;
    void Link();

    // The trie's nodes in the order Build makes them, the root first; a node's children are
    // consecutive, in the order of their bytes.
    struct Node {
        std::uint32_t first = 0;    // the first child
        std::uint32_t count = 0;    // how many children
        std::uint32_t end = kNo;    // the pattern that is its path, or kNo
        std::uint32_t below = kNo;  // the lowest of `end` in its subtree
    };
    std::vector<Node> m_Nodes;
    // Each node's links, made at their first use.
    struct Links {
        std::uint32_t fail = 0;   // the longest proper suffix of its path in the trie
        std::uint32_t out = kNo;  // the lowest pattern that ends its path, or kNo
    };
    std::vector<Links> m_Links;
    std::vector<std::uint32_t> m_Depth;  // each node's path's length, made with the links
    std::vector<unsigned char> m_Label;  // the byte that leads to each node
    std::uint32_t m_Root[256] = {};      // the root's children by byte
    // By hashed keys, a bit each by Hash and by Hash2: where a pattern's first key may be.
    std::vector<unsigned char> m_FirstBits;
    // By hashed keys, a bit each (m_Probe): where a key of a pattern's first m_nStride places may
    // be.
    std::vector<unsigned char> m_ProbeBits;
    std::size_t m_nStride = 1;     // places between probes
    unsigned m_nShift = 32;        // a hash's bits: 32 - m_nShift
    std::uint32_t m_nKeyMask = 0;  // the key's bytes of a 4-byte load
    std::size_t m_nShortest = 0;
    std::uint32_t m_nLowest = kNo;  // the lowest number of all
    bool m_bLinked = false;         // the failure links are made
    std::size_t m_nWork = 0;        // Work()
    std::vector<HeadNode> m_Heads;  // by the heads' hashes
    // As given, then those of each head together (MapHeads), read where a head's few are
    // compared without a step through a list of indices.
    std::vector<Pattern> m_Patterns;
    std::vector<Level> m_Levels;
    std::vector<Part> m_Parts;  // by the hashes of their levels and keys
    unsigned m_nPartShift = 64;
    bool m_bTrieNeeded = false;  // a head's patterns are walked in the trie
    unsigned m_nHeadShift = 64;
    std::size_t m_nHeadBytes = 1;
    std::uint64_t m_nHeadMask = 0xFF;           // the head's bytes of an 8-byte load
    decltype(SearchKernels::probes) m_pProbes;  // the vector probes, or nullptr
    ProbeFilter m_Probe;                        // what the probes read
};

}  // namespace tagsmith
