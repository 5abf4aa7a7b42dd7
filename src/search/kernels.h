#pragma once

// The vector loops of the searches and of the text files' copies, one set per instruction set.
// kernels_x86.cpp has them for x86 CPUs; kernels_portable.cpp, built where they cannot be (MSVC,
// other CPUs, or TAGSMITH_PORTABLE_SEARCH), has none, and the portable code in search.cpp serves
// alone.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "search/search.h"

namespace tagsmith {

using Pattern = PatternSet::Pattern;
using Hit = PatternSet::Hit;

// Whether n bytes at x and y are the same: by two overlapping words where n allows, since a
// candidate's test is most of the cost of a hit and patterns are short.
inline bool SameBytes(const char* x, const char* y, std::size_t n) {
    auto word = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    auto half = [](const char* p) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    };
    if (n >= 8)
        return word(x) == word(y) && word(x + n - 8) == word(y + n - 8) &&
               (n <= 16 || std::memcmp(x + 8, y + 8, n - 16) == 0);
    if (n >= 4) return half(x) == half(y) && half(x + n - 4) == half(y + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

// The lowest-numbered pattern of the list (ordered by number) that starts at text[q], or npos.
inline std::size_t FirstStartingAt(std::span<const Pattern> patterns, const char* text,
                                   std::size_t size, std::size_t q) {
    for (const Pattern& p : patterns)
        if (p.text.size() <= size - q && SameBytes(text + q, p.text.data(), p.text.size()))
            return p.id;
    return std::string_view::npos;
}

// The Teddy filter's tables: bucket bits for the low and the high nibble of each of the first
// three bytes of a pattern, and each bucket's patterns in the order of their numbers.
struct TeddyTables {
    const unsigned char (*lo)[16];
    const unsigned char (*hi)[16];
    std::span<const Pattern> buckets[8];
    // Where many patterns share few first bytes, the buckets only filter, and this automaton's
    // heads tell which pattern starts at a place; nullptr: the buckets' lists do.
    const PatternAutomaton* trie = nullptr;
};

// The lowest number of the trie's patterns that start at text[q], or npos.
std::size_t LowestStartingAt(const PatternAutomaton& trie, const char* text, std::size_t size,
                             std::size_t q);

// The buckets that the three bytes at p fit, by the tables: the filter without vectors, for
// the tails of the vector loops.
inline unsigned TeddyBuckets(const TeddyTables& t, const char* p) {
    unsigned buckets = 0xFF;
    for (int i = 0; i < 3; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        buckets &= t.lo[i][c & 15] & t.hi[i][c >> 4];
    }
    return buckets;
}

// The lowest-numbered pattern of the buckets' that starts at text[q], or npos.
inline std::size_t FirstInBuckets(const TeddyTables& t, unsigned buckets, const char* text,
                                  std::size_t size, std::size_t q) {
    if (t.trie) return LowestStartingAt(*t.trie, text, size, q);
    std::size_t id = std::string_view::npos;
    for (; buckets; buckets &= buckets - 1) {
        const std::size_t found =
            FirstStartingAt(t.buckets[std::countr_zero(buckets)], text, size, q);
        if (found < id) id = found;
    }
    return id;
}

// What a group of patterns with the same anchors scans for.
struct PairScan {
    std::size_t first, second;  // the anchors' offsets, not equal
    char a, b;                  // the anchor bytes
    std::size_t last;           // the last start at which the shortest pattern fits
    std::span<const Pattern> patterns;
    // a is a rare byte (uppercase, punctuation, beyond ASCII): a scan for it alone, which costs
    // half the loads of the pairs', meets few candidates.
    bool rare;
};

// Where a kernel puts the hits it finds, in order, until `room` is full.
struct HitSink {
    Hit* out;
    std::size_t room;  // at least 1
    std::size_t n = 0;
    // Takes a hit; true when no room is left.
    bool Add(std::size_t at, std::size_t id) {
        out[n++] = {at, id};
        return n == room;
    }
    bool Full() const { return n == room; }

    // Bytes to watch for on the way (the rewriter's CR; LF too in a long line), or -1; watchAlso
    // is watch where one byte is watched. A kernel that watches sets `clean` to the end of the
    // stretch from `from` that it saw holds neither (it may stop short of the first); one that
    // does not leaves it at `from`.
    int watch = -1;
    int watchAlso = -1;
    std::size_t clean = 0;

    // Set by a scan for a rare anchor byte alone that found it common in the text and gave way
    // to the pairs loop, which the caller's later scans of the text may then take from the start.
    bool gaveWay = false;
};

// For kernels that watch: the end of the clean stretch, given that the text before `q` was
// seen clean, the text from q on is left, and `stillClean` says no watched byte was seen yet.
inline void EndClean(HitSink& sink, const char* text, std::size_t size, std::size_t q,
                     bool stillClean) {
    if (!stillClean) return;
    std::size_t end = size;
    for (const int c : {sink.watch, sink.watchAlso})
        if (const void* w = q < end ? std::memchr(text + q, c, end - q) : nullptr)
            end = static_cast<std::size_t>(static_cast<const char*>(w) - text);
    sink.clean = end;
}

// The hashed filter of many patterns (PatternAutomaton): the bit at the hash of a probe's key,
// the first bytes at the probe, is set where such a key may be in a pattern.
struct ProbeFilter {
    const unsigned char* bits;  // bit h % 8 of byte h / 8 for hash h
    std::uint32_t keyMask;      // the key's bytes of a 4-byte load
    unsigned shift;             // 32 less the hash's bits
    std::size_t stride;         // bytes from one probe to the next, 1 to 8
    // For vector loads of 16 bytes: the bytes of the keys of four probes, stride apart (twice).
    alignas(32) unsigned char spread[32];
    static constexpr std::uint32_t kMultiplier = 0x9E3779B1u;
    std::uint32_t Hash(std::uint32_t key) const { return (key * kMultiplier) >> shift; }
    bool Passes(std::uint32_t key) const {
        const std::uint32_t h = Hash(key);
        return (bits[h >> 3] >> (h & 7) & 1) != 0;
    }
};
// Probes in batches of this many, each batch's passes as the bits of one word.
constexpr std::size_t kProbeBatch = 32;

// CopyWithCrLf (search.h) byte by byte, of [p, end) to o on: the portable copy, and the vector
// loop's tail. The end of what it wrote.
inline char* CopyWithCrLfBytes(const char* p, const char* end, char* o) {
    for (; p != end; ++p) {
        if (*p == '\n') *o++ = '\r';
        *o++ = *p;
    }
    return o;
}

// FindBareLf (search.h) byte by byte, from p on, given whether the byte before p is a CR: the
// portable search, and the vector loops' tail.
inline const char* FindBareLfBytes(const char* p, const char* end, bool afterCr) {
    for (; p != end; ++p) {
        if (*p == '\n' && !afterCr) return p;
        afterCr = *p == '\r';
    }
    return nullptr;
}

struct SearchKernels {
    // The starts q in [from, scan.last] where scan.a and scan.b are in place and a pattern
    // starts, in order, until the sink is full. Reads no byte past
    // text + scan.last + max(first, second).
    void (*pairs)(const PairScan& scan, const char* text, std::size_t size, std::size_t from,
                  HitSink& sink);
    // The starts q at or after from where a bucket's pattern starts, by the Teddy filter, until
    // the sink is full. nullptr where the instruction set cannot run the filter.
    void (*teddy)(const TeddyTables& tables, const char* text, std::size_t size, std::size_t from,
                  HitSink& sink);
    // Position of the last byte c in [begin, end), or nullptr.
    const char* (*lastByte)(const char* begin, const char* end, char c);
    // The first batch of kProbeBatch probes, from p on in steps of a batch, whose probes all lie
    // at or below last and whose keys below size, where a probe passes: its place, its passes
    // in `passed` (bit i: the probe at place + i * stride). Else the place of the batch that
    // does not fit, `passed` 0. nullptr where the instruction set has no gathers.
    std::size_t (*probes)(const ProbeFilter& f, const char* text, std::size_t size, std::size_t p,
                          std::size_t last, std::uint32_t& passed);
    // CopyBytes, CopyWithCrLf and FindBareLf (search.h), as those say.
    void (*copy)(char* dst, const char* src, std::size_t n);
    std::size_t (*crLfCopy)(const char* in, std::size_t n, char* out);
    const char* (*bareLf)(const char* p, const char* end);
};

// Whether this build and this CPU can run v (kPortable always).
bool CanRun(SearchVariant v);
// The vector loops of v, or nullptr for kPortable.
const SearchKernels* KernelsOf(SearchVariant v);

}  // namespace tagsmith
