// The vector loops for x86 CPUs (GCC and Clang). Each function carries the instruction set it
// needs, so the file builds for any x86 target; CanRun asks the CPU before one is used.

#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>
#include <string_view>

#include "search/kernels.h"

namespace tagsmith {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// A loop that watches for the sink's byte and one that does not, as one kernel.
template <class Tables>
using Loop = void (*)(const Tables&, const char*, std::size_t, std::size_t, HitSink&);
template <class Tables, Loop<Tables> kWatching, Loop<Tables> kPlain>
void WatchingOrNot(const Tables& t, const char* text, std::size_t size, std::size_t from,
                   HitSink& sink) {
    (sink.watch >= 0 ? kWatching : kPlain)(t, text, size, from, sink);
}

// The starts that the vector steps left, one at a time.
void PairsTail(const PairScan& s, const char* text, std::size_t size, std::size_t q,
               HitSink& sink) {
    for (; q <= s.last; ++q)
        if (text[q + s.first] == s.a && text[q + s.second] == s.b)
            if (const std::size_t id = FirstStartingAt(s.patterns, text, size, q); id != kNone)
                if (sink.Add(q, id)) return;
}

void TeddyTail(const TeddyTables& t, const char* text, std::size_t size, std::size_t q,
               HitSink& sink) {
    for (; size >= 3 && q <= size - 3; ++q)
        if (const unsigned buckets = TeddyBuckets(t, text + q))
            if (const std::size_t id = FirstInBuckets(t, buckets, text, size, q); id != kNone)
                if (sink.Add(q, id)) return;
}

// The candidates of mask (bit i: start q + i) where a pattern starts, into the sink; true when
// it is full.
__attribute__((always_inline)) inline bool AllOfMask(std::uint64_t mask, const PairScan& s,
                                                     const char* text, std::size_t size,
                                                     std::size_t q, HitSink& sink) {
    for (; mask; mask &= mask - 1) {
        const std::size_t at = q + static_cast<std::size_t>(__builtin_ctzll(mask));
        if (const std::size_t id = FirstStartingAt(s.patterns, text, size, at); id != kNone)
            if (sink.Add(at, id)) return true;
    }
    return false;
}

// The starts among 16 from p where both anchors are in place: 0xFF bytes.
__attribute__((target("sse2"))) inline __m128i Pairs16(const char* p, const PairScan& s, __m128i va,
                                                       __m128i vb) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s.first));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s.second));
    return _mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb));
}

// Where the 64 bytes from p are the one vw holds, folded into 16: none is all zero.
__attribute__((target("sse2"))) inline __m128i Bytes64Sse2(const char* p, __m128i vw) {
    __m128i any = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 16)
        any = _mm_or_si128(
            any, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), vw));
    return any;
}

// 64 starts a step: candidates are rare, so one test covers four vectors. kWatch: the sink's
// watched byte is looked for too, in the same pass, until it is first seen.
template <bool kWatch>
__attribute__((target("sse2"))) void PairsSse2Loop(const PairScan& s, const char* text,
                                                   std::size_t size, std::size_t from,
                                                   HitSink& sink) {
    const __m128i va = _mm_set1_epi8(s.a);
    const __m128i vb = _mm_set1_epi8(s.b);
    const __m128i vw = _mm_set1_epi8(static_cast<char>(sink.watch));
    bool clean = kWatch;
    std::size_t q = from;
    for (; s.last >= 63 && q <= s.last - 63; q += 64) {
        const char* p = text + q;
        __m128i h[4], any = _mm_setzero_si128(), watched = _mm_setzero_si128();
        for (int i = 0; i < 4; ++i) any = _mm_or_si128(any, h[i] = Pairs16(p + 16 * i, s, va, vb));
        if constexpr (kWatch)
            if (clean) any = _mm_or_si128(any, watched = Bytes64Sse2(p, vw));
        if (!_mm_movemask_epi8(any)) [[likely]]
            continue;
        if (kWatch && clean && _mm_movemask_epi8(watched)) clean = false, sink.clean = q;
        std::uint64_t mask = 0;
        for (int i = 0; i < 4; ++i)
            mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(h[i])))
                    << (16 * i);
        if (mask && AllOfMask(mask, s, text, size, q, sink)) {
            if (clean) sink.clean = q + 64;
            return;
        }
    }
    PairsTail(s, text, size, q, sink);
    if constexpr (kWatch) EndClean(sink, text, size, q, clean);
}

// The candidates of `mask` (bit i: start q + i, its buckets in buckets[i]) where a pattern
// starts, into the sink; true when it is full.
__attribute__((always_inline)) inline bool AllOfBuckets(unsigned mask, const unsigned char* buckets,
                                                        const TeddyTables& t, const char* text,
                                                        std::size_t size, std::size_t q,
                                                        HitSink& sink) {
    for (; mask; mask &= mask - 1) {
        const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
        if (const std::size_t id = FirstInBuckets(t, buckets[bit], text, size, q + bit);
            id != kNone)
            if (sink.Add(q + bit, id)) return true;
    }
    return false;
}

template <bool kWatch>
__attribute__((target("ssse3"))) void TeddySsse3Loop(const TeddyTables& t, const char* text,
                                                     std::size_t size, std::size_t from,
                                                     HitSink& sink) {
    const __m128i vw = _mm_set1_epi8(static_cast<char>(sink.watch));
    bool clean = kWatch;
    const __m128i nibble = _mm_set1_epi8(0x0F);
    __m128i lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
        lo[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.lo[i]));
        hi[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.hi[i]));
    }
    std::size_t q = from;
    for (; size >= 18 && q <= size - 18; q += 16) {
        if constexpr (kWatch)
            if (clean) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + q));
                if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, vw))) [[unlikely]]
                    clean = false, sink.clean = q;
            }
        __m128i hit = _mm_set1_epi8(-1);
        for (int i = 0; i < 3; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + q + i));
            const __m128i l = _mm_shuffle_epi8(lo[i], _mm_and_si128(v, nibble));
            const __m128i h = _mm_shuffle_epi8(hi[i], _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
            hit = _mm_and_si128(hit, _mm_and_si128(l, h));
        }
        const auto none =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(hit, _mm_setzero_si128())));
        if (const unsigned mask = none ^ 0xFFFFu) [[unlikely]] {
            alignas(16) unsigned char buckets[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(buckets), hit);
            if (AllOfBuckets(mask, buckets, t, text, size, q, sink)) {
                if (clean) sink.clean = q + 16;
                return;
            }
        }
    }
    TeddyTail(t, text, size, q, sink);
    if constexpr (kWatch) EndClean(sink, text, size, q, clean);
}

#if !defined(TAGSMITH_SEARCH_NO_AVX2)
// The starts among 32 from p where both anchors are in place: 0xFF bytes.
__attribute__((target("avx2"))) inline __m256i Pairs32(const char* p, const PairScan& s, __m256i va,
                                                       __m256i vb) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + s.first));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + s.second));
    return _mm256_and_si256(_mm256_cmpeq_epi8(x, va), _mm256_cmpeq_epi8(y, vb));
}

// Where the 64 bytes from p are the one vw holds, folded into 32: none is all zero.
__attribute__((target("avx2"))) inline __m256i Bytes64Avx2(const char* p, __m256i vw) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return _mm256_or_si256(_mm256_cmpeq_epi8(x, vw), _mm256_cmpeq_epi8(y, vw));
}

template <bool kWatch>
__attribute__((target("avx2"))) void PairsAvx2Loop(const PairScan& s, const char* text,
                                                   std::size_t size, std::size_t from,
                                                   HitSink& sink) {
    const __m256i va = _mm256_set1_epi8(s.a);
    const __m256i vb = _mm256_set1_epi8(s.b);
    const __m256i vw = _mm256_set1_epi8(static_cast<char>(sink.watch));
    bool clean = kWatch;
    std::size_t q = from;
    for (; s.last >= 63 && q <= s.last - 63; q += 64) {
        // One test for both anchors' hits and the watched byte, all rare.
        const __m256i h0 = Pairs32(text + q, s, va, vb), h1 = Pairs32(text + q + 32, s, va, vb);
        __m256i any = _mm256_or_si256(h0, h1), watched = _mm256_setzero_si256();
        if constexpr (kWatch)
            if (clean) any = _mm256_or_si256(any, watched = Bytes64Avx2(text + q, vw));
        if (_mm256_testz_si256(any, any)) [[likely]]
            continue;
        if (kWatch && clean && !_mm256_testz_si256(watched, watched)) clean = false, sink.clean = q;
        const std::uint64_t mask =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(h0)) |
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(h1))) << 32;
        if (mask && AllOfMask(mask, s, text, size, q, sink)) {
            if (clean) sink.clean = q + 64;
            return;
        }
    }
    PairsTail(s, text, size, q, sink);
    if constexpr (kWatch) EndClean(sink, text, size, q, clean);
}

template <bool kWatch>
__attribute__((target("avx2"))) void TeddyAvx2Loop(const TeddyTables& t, const char* text,
                                                   std::size_t size, std::size_t from,
                                                   HitSink& sink) {
    const __m256i vw = _mm256_set1_epi8(static_cast<char>(sink.watch));
    bool clean = kWatch;
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i l[3], h[3];
    for (int i = 0; i < 3; ++i) {
        l[i] =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.lo[i])));
        h[i] =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.hi[i])));
    }
    std::size_t q = from;
    for (; size >= 34 && q <= size - 34; q += 32) {
        if constexpr (kWatch)
            if (clean) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + q));
                const __m256i w = _mm256_cmpeq_epi8(v, vw);
                if (!_mm256_testz_si256(w, w)) [[unlikely]]
                    clean = false, sink.clean = q;
            }
        __m256i hit = _mm256_set1_epi8(-1);
        for (int i = 0; i < 3; ++i) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + q + i));
            const __m256i lv = _mm256_shuffle_epi8(l[i], _mm256_and_si256(v, nibble));
            const __m256i hv =
                _mm256_shuffle_epi8(h[i], _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
            hit = _mm256_and_si256(hit, _mm256_and_si256(lv, hv));
        }
        const auto mask = ~static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, _mm256_setzero_si256())));
        if (mask) [[unlikely]] {
            alignas(32) unsigned char buckets[32];
            _mm256_store_si256(reinterpret_cast<__m256i*>(buckets), hit);
            if (AllOfBuckets(mask, buckets, t, text, size, q, sink)) {
                if (clean) sink.clean = q + 32;
                return;
            }
        }
    }
    TeddyTail(t, text, size, q, sink);
    if constexpr (kWatch) EndClean(sink, text, size, q, clean);
}
#endif

const char* LastByteTail(const char* begin, const char* end, char c) {
    while (end != begin)
        if (*--end == c) return end;
    return nullptr;
}

__attribute__((target("sse2"))) const char* LastByteSse2(const char* begin, const char* end,
                                                         char c) {
    const __m128i needle = _mm_set1_epi8(c);
    for (; end - begin >= 16; end -= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
        if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle))))
            return end - 16 + (31 - __builtin_clz(mask));
    }
    return LastByteTail(begin, end, c);
}

#if !defined(TAGSMITH_SEARCH_NO_AVX2)
__attribute__((target("avx2"))) const char* LastByteAvx2(const char* begin, const char* end,
                                                         char c) {
    const __m256i needle = _mm256_set1_epi8(c);
    for (; end - begin >= 64; end -= 64) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end - 64));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end - 32));
        const std::uint64_t mask =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, needle))) |
            static_cast<std::uint64_t>(
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, needle))))
                << 32;
        if (mask) return end - 64 + (63 - __builtin_clzll(mask));
    }
    return LastByteSse2(begin, end, c);
}
#endif

constexpr auto PairsSse2 = WatchingOrNot<PairScan, PairsSse2Loop<true>, PairsSse2Loop<false>>;
constexpr auto TeddySsse3 = WatchingOrNot<TeddyTables, TeddySsse3Loop<true>, TeddySsse3Loop<false>>;
constexpr SearchKernels kSse2{PairsSse2, nullptr, LastByteSse2};
constexpr SearchKernels kSsse3{PairsSse2, TeddySsse3, LastByteSse2};
#if !defined(TAGSMITH_SEARCH_NO_AVX2)
constexpr auto PairsAvx2 = WatchingOrNot<PairScan, PairsAvx2Loop<true>, PairsAvx2Loop<false>>;
constexpr auto TeddyAvx2 = WatchingOrNot<TeddyTables, TeddyAvx2Loop<true>, TeddyAvx2Loop<false>>;
constexpr SearchKernels kAvx2{PairsAvx2, TeddyAvx2, LastByteAvx2};
#endif

// What the CPU and the OS let run, asked once. Three CPUID calls, where the C runtime's
// __builtin_cpu_supports asks some eight at every start: in a virtual machine each one leaves
// the guest (perf: 3.5% of a run on a 20-line header). glibc's own answers
// (<sys/platform/x86.h>) would spare these three, but that header is C, not C++, for clang.
struct CpuFeatures {
    bool sse2 = false, ssse3 = false, avx2 = false;
};

CpuFeatures AskCpu() {
    CpuFeatures f;
    const unsigned top = __get_cpuid_max(0, nullptr);
    if (top < 1) return f;
    unsigned a, b, c, d;
    __cpuid(1, a, b, c, d);
    f.sse2 = d & bit_SSE2;
    f.ssse3 = c & bit_SSSE3;
    // AVX state saved by the OS (XCR0 bits 1 and 2), or no AVX instruction may run.
    if (top >= 7 && (c & bit_OSXSAVE) && (c & bit_AVX)) {
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        (void)hi;
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = (lo & 6) == 6 && (b & bit_AVX2);
    }
    return f;
}

const CpuFeatures& Features() {
    static const CpuFeatures features = AskCpu();
    return features;
}

}  // namespace

bool CanRun(SearchVariant v) {
    switch (v) {
        case SearchVariant::kPortable:
            return true;
        case SearchVariant::kSse2:
            return Features().sse2;
        case SearchVariant::kSsse3:
            return Features().ssse3;
        case SearchVariant::kAvx2:
#if !defined(TAGSMITH_SEARCH_NO_AVX2)
            return Features().avx2;
#else
            return false;
#endif
    }
    return false;
}

const SearchKernels* KernelsOf(SearchVariant v) {
    switch (v) {
        case SearchVariant::kPortable:
            return nullptr;
        case SearchVariant::kSse2:
            return &kSse2;
        case SearchVariant::kSsse3:
            return &kSsse3;
        case SearchVariant::kAvx2:
#if !defined(TAGSMITH_SEARCH_NO_AVX2)
            return &kAvx2;
#else
            return nullptr;
#endif
    }
    return nullptr;
}

}  // namespace tagsmith
