#pragma once

// The vector loops of the searches, one set per instruction set. kernels_x86.cpp has them for
// x86 CPUs; kernels_portable.cpp, built where they cannot be (MSVC, other CPUs, or
// TAGSMITH_PORTABLE_SEARCH), has none, and the portable code in search.cpp serves alone.

#include <cstddef>

#include "search/search.h"

namespace tagsmith {

// A candidate's test, called for each candidate start in increasing order; true ends the scan.
struct Verifier {
    bool (*test)(const void* self, std::size_t at, unsigned buckets);
    const void* self;
    bool operator()(std::size_t at, unsigned buckets = 0) const { return test(self, at, buckets); }
};

// Nibble tables of the Teddy filter: bucket bits for the low and the high nibble of each of the
// first three bytes of a pattern.
struct TeddyTables {
    const unsigned char (*lo)[16];
    const unsigned char (*hi)[16];
};

struct SearchKernels {
    // Verifies every start q in [from, last] where text[q + first] == a and text[q + second] == b
    // (first != second), until the verifier says yes; returns that q, or npos. Reads no byte
    // past text + last + max(first, second).
    std::size_t (*pairs)(const char* text, std::size_t from, std::size_t last, std::size_t first,
                         std::size_t second, char a, char b, const Verifier& verify);
    // Verifies every start q in [from, size - 3] whose first three bytes fit a bucket (the
    // verifier gets the buckets' bits), until it says yes; returns that q, or npos. nullptr
    // where the instruction set cannot run the filter.
    std::size_t (*teddy)(const TeddyTables& tables, const char* text, std::size_t from,
                         std::size_t size, const Verifier& verify);
};

// Whether this build and this CPU can run v (kPortable always).
bool CanRun(SearchVariant v);
// The vector loops of v, or nullptr for kPortable.
const SearchKernels* KernelsOf(SearchVariant v);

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

}  // namespace tagsmith
