#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "search/search.h"

namespace tagsmith {

// Many patterns at once, at a cost that does not grow with their number: a filter on the first
// bytes of each pattern (up to four, hashed into a bit table) finds the places where one may
// start, and a trie of all the patterns, with the failure links of an Aho-Corasick automaton,
// tells which do. The filter lets a scan skip the text where no pattern can start; the trie
// costs at most the length of the longest pattern at a place, and the automaton one step a byte
// for the lowest pattern anywhere in a stretch, however many patterns overlap there.
class PatternAutomaton {
  public:
    using Pattern = PatternSet::Pattern;
    using Hit = PatternSet::Hit;

    // Distinct non-empty patterns, each with its number (below 2^32 - 1).
    explicit PatternAutomaton(std::span<const Pattern> patterns);

    // The earliest place at or after from where a pattern starts, and the lowest number of the
    // patterns starting there.
    Hit Next(std::string_view text, std::size_t from) const;
    // The lowest number of the patterns that lie wholly in text[from, to), or npos.
    std::size_t LowestIn(std::string_view text, std::size_t from, std::size_t to) const;

  private:
    static constexpr std::uint32_t kNo = 0xFFFFFFFF;  // no pattern

    // The node reached from s by byte c, or 0 (the root is no node's child).
    std::uint32_t Child(std::uint32_t s, unsigned char c) const {
        if (s == 0) return m_Root[c];
        const unsigned char* labels = m_Label.data() + m_First[s];
        for (std::uint32_t i = 0, n = m_Count[s]; i < n; ++i)
            if (labels[i] == c) return m_First[s] + i;
        return 0;
    }
    // The automaton's step: the longest suffix of s's path and c that is a path of the trie.
    std::uint32_t Step(std::uint32_t s, unsigned char c) const {
        for (;;) {
            if (const std::uint32_t u = Child(s, c)) return u;
            if (s == 0) return 0;
            s = m_Fail[s];
        }
    }
    // The lowest number of the patterns that start at text[q], or kNo.
    std::uint32_t StartingAt(const char* text, std::size_t size, std::size_t q) const;
    // The first place in [q, last] that passes the filter, or npos; reads below text + size.
    std::size_t Candidate(const char* text, std::size_t size, std::size_t q,
                          std::size_t last) const;
    std::uint32_t Key(const char* p) const;
    bool Passes(std::uint32_t key) const {
        const std::uint32_t h = (key * 0x9E3779B1u) >> m_nShift;
        return m_Filter[h] != 0;
    }

    void Build(std::span<const Pattern> patterns);
    void Link();

    // The trie's nodes in breadth-first order, the root first; a node's children are
    // consecutive, in the order of their bytes.
    std::vector<std::uint32_t> m_First;   // the first child
    std::vector<std::uint16_t> m_Count;   // how many children
    std::vector<unsigned char> m_Label;   // the byte that leads to the node
    std::vector<std::uint32_t> m_Fail;    // the longest proper suffix of its path in the trie
    std::vector<std::uint32_t> m_End;     // the pattern that is its path, or kNo
    std::vector<std::uint32_t> m_Below;   // the lowest of m_End in its subtree
    std::vector<std::uint32_t> m_Out;     // the lowest pattern that ends its path, or kNo
    std::uint32_t m_Root[256] = {};       // the root's children by byte
    std::vector<unsigned char> m_Filter;  // by hashed keys: 1 where a key may be
    unsigned m_nShift = 32;               // a hash's bits: 32 - m_nShift
    std::uint32_t m_nKeyMask = 0;         // the key's bytes of a 4-byte load
    std::size_t m_nShortest = 0;
    std::uint32_t m_nLowest = kNo;  // the lowest number of all
};

}  // namespace tagsmith
