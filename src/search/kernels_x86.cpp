// The vector loops for x86 CPUs (GCC and Clang). Each function carries the instruction set it
// needs, so the file builds for any x86 target; CanRun asks the CPU before one is used.

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "search/kernels.h"

namespace tagsmith {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Loops that watch for two bytes, for one, and for none, as one kernel: each watched byte costs
// a compare a vector.
template <class Tables>
using Loop = void (*)(const Tables&, const char*, std::size_t, std::size_t, HitSink&);
template <class Tables, Loop<Tables> kTwo, Loop<Tables> kOne, Loop<Tables> kPlain>
void WatchingOrNot(const Tables& t, const char* text, std::size_t size, std::size_t from,
                   HitSink& sink) {
    const Loop<Tables> loop = sink.watch < 0 ? kPlain : sink.watch == sink.watchAlso ? kOne : kTwo;
    loop(t, text, size, from, sink);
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

// Where the 16 bytes v are a watched one (vw, or vx too where kWatch is 2): 0xFF bytes.
template <int kWatch>
__attribute__((target("sse2"))) inline __m128i WatchedSse2(__m128i v, __m128i vw, __m128i vx) {
    if constexpr (kWatch == 2) return _mm_or_si128(_mm_cmpeq_epi8(v, vw), _mm_cmpeq_epi8(v, vx));
    return _mm_cmpeq_epi8(v, vw);
}

// The anchors of a scan, the one nearer the pattern's start first: a watching loop looks for the
// watched bytes in the loads of that one, which the test of the pairs makes anyway (loads of their
// own cost the AVX2 scan a third of its speed), so for the starts q to q + 63 it sees the bytes
// q + near to q + near + 63.
struct NearFar {
    std::size_t near, far;
    char a, b;  // the bytes at near and far
    explicit NearFar(const PairScan& s)
        : near(std::min(s.first, s.second)),
          far(std::max(s.first, s.second)),
          a(s.first < s.second ? s.a : s.b),
          b(s.first < s.second ? s.b : s.a) {}
};

// For a watching loop, before it starts: whether the bytes [from, to) that its loads do not see
// hold no watched byte; if one does, the clean stretch ends there.
inline bool CleanBefore(HitSink& sink, const char* text, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const int c = static_cast<unsigned char>(text[i]);
        if (c == sink.watch || c == sink.watchAlso) {
            sink.clean = i;
            return false;
        }
    }
    return true;
}

// The pairs test of 64 starts from p, 16 at a time, folded into one vector that is all zero
// where no start has both anchors in place; kWatch: the watched bytes among the loads at the
// nearer anchor are folded into `watched`. Only the folds stay in registers, which a 32-bit
// build has eight of.
template <int kWatch>
__attribute__((target("sse2"))) inline __m128i PairsSse2Any(const char* p, const NearFar& nf,
                                                            __m128i va, __m128i vb, __m128i vw,
                                                            __m128i vx, __m128i& watched) {
    __m128i any = _mm_setzero_si128();
    for (std::ptrdiff_t i = 0; i < 4; ++i) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + nf.near + 16 * i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + nf.far + 16 * i));
        any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb)));
        if constexpr (kWatch != 0) watched = _mm_or_si128(watched, WatchedSse2<kWatch>(x, vw, vx));
    }
    return any;
}

// The starts among the 64 from p that have both anchors in place, as bits: the test made again
// for the rare step that has a candidate.
__attribute__((target("sse2"))) inline std::uint64_t PairsSse2Mask(const char* p, const NearFar& nf,
                                                                   __m128i va, __m128i vb) {
    std::uint64_t mask = 0;
    for (std::ptrdiff_t i = 0; i < 4; ++i) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + nf.near + 16 * i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + nf.far + 16 * i));
        const auto bits =
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb)));
        mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(bits)) << (16 * i);
    }
    return mask;
}

// 64 starts a step: candidates are rare, so one test covers four vectors. kWatch: the sink's
// watched bytes are looked for too, in the same pass, by a loop of its own until one is seen.
template <int kWatch>
__attribute__((target("sse2"))) void PairsSse2Loop(const PairScan& s, const char* text,
                                                   std::size_t size, std::size_t from,
                                                   HitSink& sink) {
    const NearFar nf(s);
    const __m128i va = _mm_set1_epi8(nf.a);
    const __m128i vb = _mm_set1_epi8(nf.b);
    bool clean = kWatch != 0 && CleanBefore(sink, text, from, from + nf.near);
    std::size_t q = from;
    if constexpr (kWatch != 0) {
        const __m128i vw = _mm_set1_epi8(static_cast<char>(sink.watch));
        const __m128i vx = _mm_set1_epi8(static_cast<char>(sink.watchAlso));
        for (; clean && s.last >= 63 && q <= s.last - 63; q += 64) {
            __m128i watched = _mm_setzero_si128();
            const __m128i any = PairsSse2Any<kWatch>(text + q, nf, va, vb, vw, vx, watched);
            if (!_mm_movemask_epi8(_mm_or_si128(any, watched))) [[likely]]
                continue;
            if (_mm_movemask_epi8(watched)) clean = false, sink.clean = q + nf.near;
            if (_mm_movemask_epi8(any) &&
                AllOfMask(PairsSse2Mask(text + q, nf, va, vb), s, text, size, q, sink)) {
                if (clean) sink.clean = q + nf.near + 64;
                return;
            }
        }
    }
    for (; s.last >= 63 && q <= s.last - 63; q += 64) {
        __m128i none = _mm_setzero_si128();
        if (!_mm_movemask_epi8(PairsSse2Any<0>(text + q, nf, va, vb, va, va, none))) [[likely]]
            continue;
        if (AllOfMask(PairsSse2Mask(text + q, nf, va, vb), s, text, size, q, sink)) return;
    }
    PairsTail(s, text, size, q, sink);
    if constexpr (kWatch != 0) EndClean(sink, text, size, q + nf.near, clean);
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

template <int kWatch>
__attribute__((target("ssse3"))) void TeddySsse3Loop(const TeddyTables& t, const char* text,
                                                     std::size_t size, std::size_t from,
                                                     HitSink& sink) {
    const __m128i vw = _mm_set1_epi8(static_cast<char>(sink.watch));
    const __m128i vx = _mm_set1_epi8(static_cast<char>(sink.watchAlso));
    bool clean = kWatch != 0;
    const __m128i nibble = _mm_set1_epi8(0x0F);
    __m128i lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
        lo[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.lo[i]));
        hi[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.hi[i]));
    }
    std::size_t q = from;
    for (; size >= 18 && q <= size - 18; q += 16) {
        if constexpr (kWatch != 0)
            if (clean) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + q));
                if (_mm_movemask_epi8(WatchedSse2<kWatch>(v, vw, vx))) [[unlikely]]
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
    if constexpr (kWatch != 0) EndClean(sink, text, size, q, clean);
}

#if !defined(TAGSMITH_SEARCH_NO_AVX2)
template <int kWatch>
__attribute__((target("avx2"))) inline __m256i WatchedAvx2(__m256i v, __m256i vw, __m256i vx) {
    if constexpr (kWatch == 2)
        return _mm256_or_si256(_mm256_cmpeq_epi8(v, vw), _mm256_cmpeq_epi8(v, vx));
    return _mm256_cmpeq_epi8(v, vw);
}

__attribute__((target("avx2"))) inline __m256i Load32(const char* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// Both anchors of 64 starts from p, 32 at a time; as Step16.
struct Step32 {
    __m256i x0, x1, h0, h1;
};
__attribute__((target("avx2"))) inline Step32 PairsAvx2Step(const char* p, const NearFar& nf,
                                                            __m256i va, __m256i vb) {
    Step32 st;
    st.x0 = Load32(p + nf.near);
    st.x1 = Load32(p + nf.near + 32);
    st.h0 =
        _mm256_and_si256(_mm256_cmpeq_epi8(st.x0, va), _mm256_cmpeq_epi8(Load32(p + nf.far), vb));
    st.h1 = _mm256_and_si256(_mm256_cmpeq_epi8(st.x1, va),
                             _mm256_cmpeq_epi8(Load32(p + nf.far + 32), vb));
    return st;
}
__attribute__((target("avx2"))) inline std::uint64_t MaskOf(const Step32& st) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(st.h0)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(st.h1)))
               << 32;
}

template <int kWatch>
__attribute__((target("avx2"))) void PairsAvx2Loop(const PairScan& s, const char* text,
                                                   std::size_t size, std::size_t from,
                                                   HitSink& sink) {
    const NearFar nf(s);
    const __m256i va = _mm256_set1_epi8(nf.a);
    const __m256i vb = _mm256_set1_epi8(nf.b);
    bool clean = kWatch != 0 && CleanBefore(sink, text, from, from + nf.near);
    std::size_t q = from;
    if constexpr (kWatch != 0) {
        const __m256i vw = _mm256_set1_epi8(static_cast<char>(sink.watch));
        const __m256i vx = _mm256_set1_epi8(static_cast<char>(sink.watchAlso));
        for (; clean && s.last >= 63 && q <= s.last - 63; q += 64) {
            // One test for both anchors' hits and the watched bytes, all rare.
            const Step32 st = PairsAvx2Step(text + q, nf, va, vb);
            const __m256i watched = _mm256_or_si256(WatchedAvx2<kWatch>(st.x0, vw, vx),
                                                    WatchedAvx2<kWatch>(st.x1, vw, vx));
            const __m256i any = _mm256_or_si256(_mm256_or_si256(st.h0, st.h1), watched);
            if (_mm256_testz_si256(any, any)) [[likely]]
                continue;
            if (!_mm256_testz_si256(watched, watched)) clean = false, sink.clean = q + nf.near;
            if (AllOfMask(MaskOf(st), s, text, size, q, sink)) {
                if (clean) sink.clean = q + nf.near + 64;
                return;
            }
        }
    }
    for (; s.last >= 63 && q <= s.last - 63; q += 64) {
        const Step32 st = PairsAvx2Step(text + q, nf, va, vb);
        const __m256i any = _mm256_or_si256(st.h0, st.h1);
        if (_mm256_testz_si256(any, any)) [[likely]]
            continue;
        if (AllOfMask(MaskOf(st), s, text, size, q, sink)) return;
    }
    PairsTail(s, text, size, q, sink);
    if constexpr (kWatch != 0) EndClean(sink, text, size, q + nf.near, clean);
}

// The rare anchor's compares of the 128 bytes from `at` in h, and their OR (with the watched
// bytes' where kWatch is not 0, those in `watched`), for one test a step.
template <int kWatch>
__attribute__((target("avx2"))) inline __m256i RareAvx2Any(const char* at, __m256i va, __m256i vw,
                                                           __m256i vx, __m256i (&h)[4],
                                                           __m256i& watched) {
    __m256i x[4];
    for (std::ptrdiff_t i = 0; i < 4; ++i) {
        x[i] = Load32(at + 32 * i);
        h[i] = _mm256_cmpeq_epi8(x[i], va);
    }
    __m256i any = _mm256_or_si256(_mm256_or_si256(h[0], h[1]), _mm256_or_si256(h[2], h[3]));
    if constexpr (kWatch != 0) {
        watched = _mm256_or_si256(
            _mm256_or_si256(WatchedAvx2<kWatch>(x[0], vw, vx), WatchedAvx2<kWatch>(x[1], vw, vx)),
            _mm256_or_si256(WatchedAvx2<kWatch>(x[2], vw, vx), WatchedAvx2<kWatch>(x[3], vw, vx)));
        any = _mm256_or_si256(any, watched);
    }
    return any;
}

__attribute__((target("avx2"))) inline std::uint64_t Bits64(__m256i lo, __m256i hi) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

// The starts among the rare anchor's hits (bit i: start q + i) where the other anchor is in
// place and a pattern starts, into the sink; true when it is full.
inline bool RareCandidates(std::uint64_t mask, const PairScan& s, const char* text,
                           std::size_t size, std::size_t q, HitSink& sink) {
    for (; mask; mask &= mask - 1) {
        const std::size_t at = q + static_cast<std::size_t>(__builtin_ctzll(mask));
        if (text[at + s.second] == s.b)
            if (const std::size_t id = FirstStartingAt(s.patterns, text, size, at); id != kNone)
                if (sink.Add(at, id)) return true;
    }
    return false;
}

// Steps with a candidate that a scan for the rare anchor alone takes before it gives way to the
// pairs loop, and one more for each kRareSpan bytes scanned: a text full of that byte costs
// little more than the pairs loop alone.
constexpr std::size_t kRareGrace = 8, kRareSpan = 2048;  // sixteen steps
enum class RareStep { kOn, kFull, kGiveWay };

// A step's candidates, h as RareAvx2Any left them; hitSteps counts the steps that had some.
__attribute__((target("avx2"))) inline RareStep RareHits(const __m256i (&h)[4], const PairScan& s,
                                                         const char* text, std::size_t size,
                                                         std::size_t from, std::size_t q,
                                                         std::size_t& hitSteps, HitSink& sink) {
    std::uint64_t lo = Bits64(h[0], h[1]), hi = Bits64(h[2], h[3]);
    if (q > from && q < from + 128) {  // the first aligned step: drop the starts tested before
        const std::size_t seen = from + 128 - q;
        if (seen >= 64)
            lo = 0, hi &= ~std::uint64_t{0} << (seen - 64);
        else
            lo &= ~std::uint64_t{0} << seen;
    }
    if (!(lo | hi)) return RareStep::kOn;
    if (RareCandidates(lo, s, text, size, q, sink) ||
        RareCandidates(hi, s, text, size, q + 64, sink))
        return RareStep::kFull;
    return ++hitSteps > kRareGrace + (q - from) / kRareSpan ? RareStep::kGiveWay : RareStep::kOn;
}

// 128 starts a step by the rare anchor (scan.first) alone, one load for each 32 bytes, in which
// the watched bytes are looked for too (by a loop of its own until one is seen); the candidates'
// other anchor is tested one by one. Where candidates come too often, and for the starts past
// the last whole step, the pairs loop goes on. Reads no more than the pairs loop: the loads of
// the starts q to q + 127 end at q + 127 + scan.first.
template <int kWatch>
__attribute__((target("avx2"))) void RareAvx2Loop(const PairScan& s, const char* text,
                                                  std::size_t size, std::size_t from,
                                                  HitSink& sink) {
    const __m256i va = _mm256_set1_epi8(s.a);
    const __m256i vw = _mm256_set1_epi8(static_cast<char>(sink.watch));
    const __m256i vx = _mm256_set1_epi8(static_cast<char>(sink.watchAlso));
    const char* const base = text + s.first;
    const std::size_t end = s.last >= 127 ? s.last - 126 : 0;  // the steps start below it
    // After the first step, the loads start at 64-byte boundaries, so that none of them spans
    // two cache lines (the first aligned step overlaps the one before it).
    const auto next = [base](std::size_t at) {
        const auto b = reinterpret_cast<std::uintptr_t>(base);
        return static_cast<std::size_t>(((b + at + 128) & ~std::uintptr_t{63}) - b);
    };
    bool clean = kWatch != 0 && CleanBefore(sink, text, from, from + s.first);
    std::size_t q = from, hitSteps = 0;
    RareStep step = RareStep::kOn;
    __m256i h[4], watched;
    if constexpr (kWatch != 0) {
        for (; clean && q < end; q = next(q)) {
            const __m256i any = RareAvx2Any<kWatch>(base + q, va, vw, vx, h, watched);
            if (_mm256_testz_si256(any, any)) [[likely]]
                continue;
            if (!_mm256_testz_si256(watched, watched)) clean = false, sink.clean = q + s.first;
            if ((step = RareHits(h, s, text, size, from, q, hitSteps, sink)) != RareStep::kOn)
                break;
        }
    }
    for (; step == RareStep::kOn && q < end; q = next(q)) {
        const __m256i any = RareAvx2Any<0>(base + q, va, vw, vx, h, watched);
        if (_mm256_testz_si256(any, any)) [[likely]]
            continue;
        if ((step = RareHits(h, s, text, size, from, q, hitSteps, sink)) != RareStep::kOn) break;
    }
    if (step == RareStep::kFull) {
        if (clean) sink.clean = q + s.first + 128;
        return;
    }
    if (step == RareStep::kGiveWay) q += 128, sink.gaveWay = true;
    if (q > from && q < from + 128) q = from + 128;  // past the first step, which the next overlaps
    if constexpr (kWatch != 0) {
        if (clean) return PairsAvx2Loop<kWatch>(s, text, size, q, sink);
    }
    PairsAvx2Loop<0>(s, text, size, q, sink);
}

template <int kWatch>
__attribute__((target("avx2"))) void TeddyAvx2Loop(const TeddyTables& t, const char* text,
                                                   std::size_t size, std::size_t from,
                                                   HitSink& sink) {
    const __m256i vw = _mm256_set1_epi8(static_cast<char>(sink.watch));
    const __m256i vx = _mm256_set1_epi8(static_cast<char>(sink.watchAlso));
    bool clean = kWatch != 0;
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
        if constexpr (kWatch != 0)
            if (clean) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + q));
                const __m256i w = WatchedAvx2<kWatch>(v, vw, vx);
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
    if constexpr (kWatch != 0) EndClean(sink, text, size, q, clean);
}

// The keys of eight probes s bytes apart from `at` (kNear: s is at most 4, and the four of each
// half come from one load, spread by `spread`; else each is loaded on its own).
template <bool kNear>
__attribute__((target("avx2"))) inline __m256i ProbeKeys(const char* at, std::size_t s,
                                                         __m256i spread) {
    if constexpr (kNear) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4 * s));
        return _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    } else {
        auto word = [&](std::size_t i) {
            std::uint32_t w;
            std::memcpy(&w, at + i * s, 4);
            return static_cast<int>(w);
        };
        return _mm256_setr_epi32(word(0), word(1), word(2), word(3), word(4), word(5), word(6),
                                 word(7));
    }
}

// Eight probes' keys hashed at once; their bytes of the table are then loaded one by one
// (gathers cost more on the CPUs measured than these loads), and the bits that pass packed into
// a byte by one multiply.
template <bool kNear>
__attribute__((target("avx2"))) std::size_t ProbesAvx2Loop(const ProbeFilter& f, const char* text,
                                                           std::size_t size, std::size_t p,
                                                           std::size_t last,
                                                           std::uint32_t& passed) {
    const std::size_t s = f.stride, span = (kProbeBatch - 1) * s;
    const std::size_t reach = kNear ? 28 * s + 16 : span + 4;  // the bytes a batch reads
    const __m256i spreadV = _mm256_load_si256(reinterpret_cast<const __m256i*>(f.spread));
    const __m256i keyMask = _mm256_set1_epi32(static_cast<int>(f.keyMask));
    const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(ProbeFilter::kMultiplier));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(f.shift));
    const __m256i one = _mm256_set1_epi32(1), seven = _mm256_set1_epi32(7);
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu, kOnes = 0x0101010101010101u;
    const unsigned char* table = f.bits;
    alignas(32) std::uint32_t at[8];
    for (; p + span <= last && p + reach <= size; p += kProbeBatch * s) {
        std::uint32_t bits = 0;
        for (std::size_t j = 0; j < kProbeBatch / 8; ++j) {
            const __m256i keys =
                _mm256_and_si256(ProbeKeys<kNear>(text + p + 8 * j * s, s, spreadV), keyMask);
            const __m256i h = _mm256_srl_epi32(_mm256_mullo_epi32(keys, multiplier), shift);
            _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_srli_epi32(h, 3));
            // Each probe's bit in its byte, the eight as bytes 0-3 of each half.
            const __m256i bit = _mm256_sllv_epi32(one, _mm256_and_si256(h, seven));
            const __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(bit, bit), bit);
            const std::uint64_t want = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(packed)) |
                                       std::uint64_t{static_cast<std::uint32_t>(
                                           _mm_cvtsi128_si32(_mm256_extracti128_si256(packed, 1)))}
                                           << 32;
            std::uint64_t bytes = 0;
            for (int i = 0; i < 8; ++i) bytes |= std::uint64_t{table[at[i]]} << (8 * i);
            const std::uint64_t hit = bytes & want;  // a byte not 0 for each probe that passed
            const std::uint64_t ones = ((((hit & kLow7) + kLow7) | hit) >> 7) & kOnes;
            bits |= static_cast<std::uint32_t>((ones * 0x0102040810204080u) >> 56) << (8 * j);
        }
        if (bits) {
            passed = bits;
            return p;
        }
    }
    passed = 0;
    return p;
}

__attribute__((target("avx2"))) std::size_t ProbesAvx2(const ProbeFilter& f, const char* text,
                                                       std::size_t size, std::size_t p,
                                                       std::size_t last, std::uint32_t& passed) {
    return f.stride <= 4 ? ProbesAvx2Loop<true>(f, text, size, p, last, passed)
                         : ProbesAvx2Loop<false>(f, text, size, p, last, passed);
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

// The text files' memcpy (see CopyBytes): 64 bytes a step, by loads and stores of any alignment.
__attribute__((target("sse2"))) void CopyBytesSse2(char* dst, const char* src, std::size_t n) {
    if (dst > src && dst < src + n) {
        std::memmove(dst, src, n);
        return;
    }
    for (; n >= 64; n -= 64, src += 64, dst += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), c);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), d);
    }
    std::memmove(dst, src, n);
}

__attribute__((target("sse2"))) inline __m128i LoadSse2(const char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

__attribute__((target("sse2"))) inline void StoreSse2(char* at, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v);
}

__attribute__((target("sse2"))) std::size_t CopyWithCrLfSse2(const char* in, std::size_t n,
                                                             char* out) {
    const char* p = in;
    const char* const end = in + n;
    char* o = out;
    // 16 bytes at a time. In a chunk with LFs, each stretch up to an LF is stored as a whole chunk
    // from its start (the next store overwrites what lies past it), then CR LF. The loads never
    // wait on where the last LF was, as they did in a loop that went on from each LF (2.3 cycles
    // a byte under Wine), and a chunk with one LF or none takes no branch that depends on it.
    const __m128i lfs = _mm_set1_epi8('\n');
    for (; end - p >= 48; p += 16) {
        const __m128i v = LoadSse2(p);
        auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lfs)));
        if (!(m & (m - 1))) {
            // At most one LF, the common case, without a branch to mispredict: CR LF at it (past
            // the chunk when there is none), and the rest of the chunk stored after them.
            const unsigned k = static_cast<unsigned>(std::countr_zero(m | 0x10000u));
            StoreSse2(o, v);
            o[k] = '\r';
            o[k + 1] = '\n';
            StoreSse2(o + k + 2, LoadSse2(p + k + 1));
            o += 16 + (m != 0);
            continue;
        }
        const char* stretch = p;
        do {
            const char* lf = p + std::countr_zero(m);
            m &= m - 1;
            StoreSse2(o, LoadSse2(stretch));
            o += lf - stretch;
            o[0] = '\r';
            o[1] = '\n';
            o += 2;
            stretch = lf + 1;
        } while (m);
        StoreSse2(o, LoadSse2(stretch));
        o += p + 16 - stretch;
    }
    return static_cast<std::size_t>(CopyWithCrLfBytes(p, end, o) - out);
}

__attribute__((target("sse2"))) const char* FindBareLfSse2(const char* p, const char* end) {
    bool afterCr = false;
    // 16 bytes at a time: the LFs, less those whose byte before is a CR (carried from the chunk
    // before for the first byte). A text with CR LF line ends goes through in one pass.
    const __m128i lfs = _mm_set1_epi8('\n'), crs = _mm_set1_epi8('\r');
    for (unsigned carry = 0; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto lf = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lfs)));
        const auto cr = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, crs)));
        if (const unsigned bare = lf & ~((cr << 1) | carry)) return p + std::countr_zero(bare);
        carry = (cr >> 15) & 1;
        afterCr = carry != 0;
    }
    return FindBareLfBytes(p, end, afterCr);
}

constexpr auto PairsSse2 =
    WatchingOrNot<PairScan, PairsSse2Loop<2>, PairsSse2Loop<1>, PairsSse2Loop<0>>;
constexpr auto TeddySsse3 =
    WatchingOrNot<TeddyTables, TeddySsse3Loop<2>, TeddySsse3Loop<1>, TeddySsse3Loop<0>>;
constexpr SearchKernels kSse2{PairsSse2,     nullptr,          LastByteSse2,  nullptr,
                              CopyBytesSse2, CopyWithCrLfSse2, FindBareLfSse2};
constexpr SearchKernels kSsse3{PairsSse2,     TeddySsse3,       LastByteSse2,  nullptr,
                               CopyBytesSse2, CopyWithCrLfSse2, FindBareLfSse2};
#if !defined(TAGSMITH_SEARCH_NO_AVX2)
constexpr auto PairsAvx2 =
    WatchingOrNot<PairScan, PairsAvx2Loop<2>, PairsAvx2Loop<1>, PairsAvx2Loop<0>>;
constexpr auto TeddyAvx2 =
    WatchingOrNot<TeddyTables, TeddyAvx2Loop<2>, TeddyAvx2Loop<1>, TeddyAvx2Loop<0>>;
constexpr SearchKernels kAvx2{PairsAvx2,     TeddyAvx2,        LastByteAvx2,  ProbesAvx2,
                              CopyBytesSse2, CopyWithCrLfSse2, FindBareLfSse2};
// The pairs loop, or the scan for the rare anchor first where scan.rare says it pays.
template <int kWatch>
void PairsOrRareAvx2(const PairScan& s, const char* text, std::size_t size, std::size_t from,
                     HitSink& sink) {
    (s.rare ? RareAvx2Loop<kWatch> : PairsAvx2Loop<kWatch>)(s, text, size, from, sink);
}
constexpr auto RareAvx2 =
    WatchingOrNot<PairScan, PairsOrRareAvx2<2>, PairsOrRareAvx2<1>, PairsOrRareAvx2<0>>;
constexpr SearchKernels kAvx2Rare{RareAvx2,      TeddyAvx2,        LastByteAvx2,  ProbesAvx2,
                                  CopyBytesSse2, CopyWithCrLfSse2, FindBareLfSse2};
#endif

// What the CPU and the OS let run, asked once where the C runtime has not told it (glibc does,
// through the host: UseCpuFeatures). Two CPUID calls, where the compiler runtime's
// __builtin_cpu_supports asks some eight at every start: in a virtual machine each one leaves
// the guest (perf: some 7 us each, 2.4% of a run on a 20-line header).
struct CpuFeatures {
    bool sse2 = false, ssse3 = false, avx2 = false;
};

CpuFeatures AskCpu() {
    CpuFeatures f;
    // No call asks for the highest leaf: every CPU this code runs on (i686 and later) has leaf 1,
    // and one that says OSXSAVE enumerates its XSAVE state in leaf 13, so it has leaf 7.
    unsigned a, b, c, d;
    __cpuid(1, a, b, c, d);
    f.sse2 = d & bit_SSE2;
    f.ssse3 = c & bit_SSSE3;
    // AVX state saved by the OS (XCR0 bits 1 and 2), or no AVX instruction may run.
    if ((c & bit_OSXSAVE) && (c & bit_AVX)) {
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        (void)hi;
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = (lo & 6) == 6 && (b & bit_AVX2);
    }
    return f;
}

// Asked at the first use, unless the C runtime's word came first.
std::optional<CpuFeatures>& Told() {
    static std::optional<CpuFeatures> told;
    return told;
}

const CpuFeatures& Features() {
    auto& features = Told();
    if (!features) features = AskCpu();
    return *features;
}

}  // namespace

void UseCpuFeatures(bool sse2, bool ssse3, bool avx2) {
    Told() = CpuFeatures{sse2, ssse3, avx2};
}

bool CanRun(SearchVariant v) {
    switch (v) {
        case SearchVariant::kPortable:
            return true;
        case SearchVariant::kAutomaton:  // no loops of its own: search.cpp sees to it
            return false;
        case SearchVariant::kSse2:
            return Features().sse2;
        case SearchVariant::kSsse3:
            return Features().ssse3;
        case SearchVariant::kAvx2:
        case SearchVariant::kAvx2Rare:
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
        case SearchVariant::kAutomaton:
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
        case SearchVariant::kAvx2Rare:
#if !defined(TAGSMITH_SEARCH_NO_AVX2)
            return &kAvx2Rare;
#else
            return nullptr;
#endif
    }
    return nullptr;
}

}  // namespace tagsmith
