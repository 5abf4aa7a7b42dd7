/*
 * Searches text for a byte, a string or any of a set of strings by looking for two uncommon bytes
 * of a pattern at fixed offsets and comparing whole patterns only where both turn up. Needle picks
 * those offsets once and passes them to ScanAnchors; PatternSet scans once per group of patterns
 * with equal anchors, or switches to a single Teddy pass. Wide vector loops run first and hand
 * their position q to narrower ones, which finish the tail. PatternSet caches its hits, so Reset
 * must come before a new text. FindByte and Needle also obey the shared lead-byte pointer.
 */
#include "platform/text_search.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TAGSMITH_X86 1  // SSSE3 and AVX2 variants, chosen at run time
#endif

namespace tagsmith {

namespace {

// The largest size_t, so in Next a search without a hit loses every std::min against a real
// position.
constexpr std::size_t kNone = std::string_view::npos;
// One below kNone and out of reach of a real position, so a cache slot can tell "not searched yet"
// from "searched, nothing found".
constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max() - 1;

// How often a byte turns up in source text and the like, roughly (higher is more common); used
// to pick the two bytes of a pattern that the fast filter looks for.
constexpr int CommonnessOf(unsigned char c) {
    if (c == ' ' || c == '\n') return 255;
    // Must stay ahead of the a-z test, which would otherwise rank 'e' and 't' at 150 like the
    // other letters.
    if (c == '\t' || c == 'e' || c == 't') return 200;
    if (c >= 'a' && c <= 'z') return 150;
    if (c == '_' || c == '(' || c == ')' || c == ';' || c == ',' || c == '.' || c == '=')
        return 120;
    if (c >= '0' && c <= '9') return 100;
    if (c >= 'A' && c <= 'Z') return 80;
    if (c < 0x80) return 60;
    // Bytes from 0x80 up rank rarest, so a pattern with non-ASCII characters is anchored on them.
    return 40;
}

// Filled at compile time, so ranking a byte at run time is one array read. The ranks must stay
// within 0 to 255 to fit the element type.
struct CommonnessTable {
    unsigned char value[256];
    constexpr CommonnessTable() : value() {
        for (int c = 0; c < 256; ++c) value[c] = static_cast<unsigned char>(CommonnessOf(c));
    }
};
constexpr CommonnessTable kCommonness;

int Commonness(unsigned char c) {
    return kCommonness.value[c];
}

struct Anchors {
    std::size_t first, second;  // first <= second; equal for a one-byte pattern
};

// Keeps the two lowest-ranked offsets seen so far. For "a_Z1" the ranks are 150, 120, 80, 100: it
// starts with rarest 1 and next 0, 'Z' makes them 2 and 1, '1' replaces next with 3, and the
// result is {2, 3}. Ties keep the earlier offset. The pattern must not be empty, since p[1] is
// read for every size but one; both callers see to that.
Anchors ChooseAnchors(std::string_view p) {
    if (p.size() == 1) return {0, 0};
    std::size_t rarest = 0, next = 1;
    if (Commonness(static_cast<unsigned char>(p[1])) < Commonness(static_cast<unsigned char>(p[0])))
        std::swap(rarest, next);
    for (std::size_t i = 2; i < p.size(); ++i) {
        const int c = Commonness(static_cast<unsigned char>(p[i]));
        if (c < Commonness(static_cast<unsigned char>(p[rarest]))) {
            // The former rarest byte is still the second rarest, so it moves down rather than
            // being dropped.
            next = rarest;
            rarest = i;
        } else if (c < Commonness(static_cast<unsigned char>(p[next]))) {
            next = i;
        }
    }
    // Sorted by offset, not by rarity: ScanAnchors bounds its reads by second, and PatternSet
    // needs equal pairs to come out in the same order to share a group.
    return {std::min(rarest, next), std::max(rarest, next)};
}

// Whether a pattern of the list starts at text[q].
bool AnyStartsAt(const std::vector<std::string>& patterns, const char* text, std::size_t size,
                 std::size_t q) {
    // q must not exceed size, or size - q wraps. Each length is checked because callers bound q by
    // the shortest pattern, so a longer one may run past the end.
    for (const std::string& p : patterns)
        if (p.size() <= size - q && std::memcmp(text + q, p.data(), p.size()) == 0) return true;
    return false;
}

// Whether a cached search result cannot answer a search from `from` (kNone always can).
bool Stale(std::size_t next, std::size_t from) {
    // A hit cached at 40 answers every from up to and including 40; from 41 on a new scan is
    // needed.
    return next == kUnknown || (next != kNone && next < from);
}

bool HasSsse3() {
#if defined(TAGSMITH_X86)
    // A function-local static, so the CPU is asked once and later calls read the stored answer.
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
#else
    return false;
#endif
}

bool HasAvx2() {
    // GCC for Windows cannot align the stack for spilled 32-byte registers (GCC bug 54412), so
    // its builds keep to SSSE3.
#if defined(TAGSMITH_X86) && !(defined(_WIN32) && defined(__GNUC__) && !defined(__clang__))
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

#if defined(TAGSMITH_X86)
// The AVX2 steps of ScanAnchors: 64 starts a step, from q while a whole step fits before last.
// Returns a verified start, or kNone with q where the steps stopped.
template <class Verify>
__attribute__((target("avx2"))) std::size_t Avx2Steps(const char* text, std::size_t& q,
                                                      std::size_t last, std::size_t first,
                                                      std::size_t second, char a, char b,
                                                      Verify& verify) {
    const __m256i va = _mm256_set1_epi8(a);
    const __m256i vb = _mm256_set1_epi8(b);
    // The highest start tested is q + 63, which stays within last, so the loads end by text + last
    // + second. Testing last >= 63 first keeps last - 63 from wrapping. With last = 100 and q = 0,
    // one step runs and q = 64 is left to the caller.
    while (last >= 63 && q <= last - 63) {
        const char* p = text + q;
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + first));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + second));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + first + 32));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + second + 32));
        const __m256i h0 = _mm256_and_si256(_mm256_cmpeq_epi8(a0, va), _mm256_cmpeq_epi8(b0, vb));
        const __m256i h1 = _mm256_and_si256(_mm256_cmpeq_epi8(a1, va), _mm256_cmpeq_epi8(b1, vb));
        // movemask returns a signed int; going through uint32_t keeps a set top bit from being
        // sign-extended over the upper 32 starts.
        std::uint64_t mask =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(h0)) |
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(h1))) << 32;
        // Bits are taken lowest first, so the earliest start wins; mask & (mask - 1) clears the
        // one just rejected. Mask 0b1010 tries q + 1, then q + 3.
        while (mask) [[unlikely]] {
                const std::size_t at = q + static_cast<std::size_t>(__builtin_ctzll(mask));
                if (verify(at)) return at;
                mask &= mask - 1;
            }
        q += 64;
    }
    return kNone;
}
#endif

#if defined(TAGSMITH_X86)
// The AVX2 steps of the Teddy filter: 32 starts a step while the loads fit before size.
template <class Verify>
__attribute__((target("avx2"))) std::size_t TeddyAvx2Steps(const unsigned char (*lo)[16],
                                                           const unsigned char (*hi)[16],
                                                           const char* t, std::size_t& q,
                                                           std::size_t size, Verify& verify) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i l[3], h[3];
    for (int i = 0; i < 3; ++i) {
        // The byte shuffle looks up within each 128-bit half separately, so both halves need a
        // copy of the table. The aligned load relies on the alignas of Teddy's lo and hi.
        l[i] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(lo[i])));
        h[i] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(hi[i])));
    }
    // A step loads 32 bytes at q, q + 1 and q + 2, so it touches 34 bytes in all.
    for (; size >= 34 && q <= size - 34; q += 32) {
        // Every bucket starts as possible; each of the three bytes then clears the buckets whose
        // tables do not allow its low and high nibble.
        __m256i hit = _mm256_set1_epi8(-1);
        for (int i = 0; i < 3; ++i) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + q + i));
            const __m256i lv = _mm256_shuffle_epi8(l[i], _mm256_and_si256(v, nibble));
            // There is no per-byte shift, so 16-bit lanes are shifted and the mask removes the
            // bits that came in from the neighbouring byte.
            const __m256i hv =
                _mm256_shuffle_epi8(h[i], _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
            hit = _mm256_and_si256(hit, _mm256_and_si256(lv, hv));
        }
        // The comparison marks starts with no bucket left; the complement marks the candidates.
        auto mask = ~static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, _mm256_setzero_si256())));
        if (mask) [[unlikely]] {
            alignas(32) unsigned char buckets[32];
            _mm256_store_si256(reinterpret_cast<__m256i*>(buckets), hit);
            for (; mask; mask &= mask - 1) {
                const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
                if (verify(q + bit, buckets[bit])) return q + bit;
            }
        }
    }
    return kNone;
}
#endif

// Calls verify(q) for every start q in [from, last] where text[q + first] == a and
// text[q + second] == b, in increasing order, until it returns true; returns that q or kNone.
// Reads no byte past text + last + second.
template <class Verify>
std::size_t ScanAnchors(const char* text, std::size_t from, std::size_t last, std::size_t first,
                        std::size_t second, char a, char b, Verify verify) {
    std::size_t q = from;
    if (first == second) {  // one anchor byte: memchr is the fastest scan there is
        while (q <= last) {
            // Starts q to last are last - q + 1 bytes, once shifted by first. Subtracting first
            // from the hit turns it back into a start.
            const void* hit = std::memchr(text + q + first, a, last - q + 1);
            if (!hit) return kNone;
            q = static_cast<std::size_t>(static_cast<const char*>(hit) - text) - first;
            if (verify(q)) return q;
            ++q;
        }
        return kNone;
    }
#if defined(TAGSMITH_X86)
    // On kNone, q has moved past the starts already rejected, and the loops below go on from
    // there.
    if (HasAvx2())
        if (const std::size_t hit = Avx2Steps(text, q, last, first, second, a, b, verify);
            hit != kNone)
            return hit;
#endif
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    auto mask16 = [&](std::size_t at) {
        const auto* pa = reinterpret_cast<const __m128i*>(text + at + first);
        const auto* pb = reinterpret_cast<const __m128i*>(text + at + second);
        const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(pa), va),
                                          _mm_cmpeq_epi8(_mm_loadu_si128(pb), vb));
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hit)));
    };
    // 64 starts per step: candidates are rare, so one test covers four vectors.
    while (last >= 63 && q <= last - 63) {
        // Each 16-bit result is shifted to its place, so bit n stands for start q + n across all
        // four vectors.
        std::uint64_t mask =
            mask16(q) | mask16(q + 16) << 16 | mask16(q + 32) << 32 | mask16(q + 48) << 48;
        while (mask) [[unlikely]] {
                const std::size_t at = q + static_cast<std::size_t>(__builtin_ctzll(mask));
                if (verify(at)) return at;
                mask &= mask - 1;
            }
        q += 64;
    }
#endif
    // Takes the starts left over by the vector loops, or all of them when last is below 63 or
    // there is no SSE2. If from is beyond last, nothing is tested and the result is kNone.
    for (; q <= last; ++q)
        if (text[q + first] == a && text[q + second] == b && verify(q)) return q;
    return kNone;
}

// Not owned. Read on each call of FindByte and Needle::FindIn, so a change also affects Needles
// built earlier.
const LeadByteTable* g_pLeadBytes = nullptr;

std::size_t FindByteBytewise(std::string_view text, char c, std::size_t from) {
    // Also keeps the subtraction below from wrapping.
    if (from >= text.size()) return kNone;
    const void* hit = std::memchr(text.data() + from, c, text.size() - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : kNone;
}

// With double-byte characters: the first of the byte-wise hits that find(i) gives (the first at
// or after i) that starts a character. Walking the characters from `from` costs one pass over
// the text in all, however many hits fall inside a character.
template <class Find>
std::size_t FirstAtCharacter(std::string_view text, std::size_t from, Find find) {
    const LeadByteTable& lead = *g_pLeadBytes;
    // Take bytes 83 5C 5C with 83 as a lead byte, searching for 5C from 0. The first hit is 1, but
    // mark steps from 0 to 2, so 1 lies inside a character; the next hit is 2, which equals mark
    // and is returned. mark never moves back, which keeps the walk to one pass.
    std::size_t mark = from;  // a character starts here
    for (std::size_t hit = find(from); hit != kNone; hit = find(hit + 1)) {
        while (mark < hit) mark += lead[static_cast<unsigned char>(text[mark])] ? 2 : 1;
        if (mark == hit) return hit;
    }
    return kNone;
}

}  // namespace

void UseLeadBytes(const LeadByteTable* leadBytes) {
    g_pLeadBytes = leadBytes;
}

std::size_t FindByte(std::string_view text, char c, std::size_t from) {
    if (!g_pLeadBytes) return FindByteBytewise(text, c, from);
    return FirstAtCharacter(text, from,
                            [&](std::size_t at) { return FindByteBytewise(text, c, at); });
}

std::size_t FindLineEnd(std::string_view text, std::size_t from) {
    return FindByteBytewise(text, '\n', from);
}

#if defined(TAGSMITH_X86)
// Scans from the back in 64-byte blocks, lowering the caller's end past each block without a hit.
// On nullptr fewer than 64 bytes remain between begin and end.
__attribute__((target("avx2"))) static const char* FindLastByteAvx2(const char* begin,
                                                                    const char*& end, char c) {
    const __m256i needle = _mm256_set1_epi8(c);
    while (end - begin >= 64) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end - 64));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end - 32));
        const std::uint64_t mask =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, needle))) |
            static_cast<std::uint64_t>(
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, needle))))
                << 32;
        // The highest set bit is the last match: bit 63 gives end - 1, bit 5 gives end - 59.
        if (mask) return end - 64 + (63 - __builtin_clzll(mask));
        end -= 64;
    }
    return nullptr;
}
#endif

std::size_t FindLastByte(std::string_view text, char c, std::size_t from) {
    if (from >= text.size()) return kNone;
    const char* const begin = text.data() + from;
    const char* end = text.data() + text.size();
    auto at = [&](const char* p) { return static_cast<std::size_t>(p - text.data()); };
#if defined(TAGSMITH_X86)
    if (HasAvx2())
        if (const char* hit = FindLastByteAvx2(begin, end, c)) return at(hit);
#endif
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(c);
    while (end - begin >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle)));
        // The mask uses the low 16 bits of a 32-bit value, so bit 15 has 16 leading zeros and
        // gives offset 15, the last byte of the block.
        if (mask) return at(end - 16 + (31 - __builtin_clz(mask)));
        end -= 16;
    }
#endif
    while (end != begin)
        if (*--end == c) return at(end);
    return kNone;
}

// Chooses anchors anew on each call; for repeated searches with one pattern, keep a Needle.
std::size_t FindText(std::string_view text, std::string_view needle, std::size_t from) {
    return Needle(needle).FindIn(text, from);
}

Needle::Needle(std::string_view pattern) : m_Pattern(pattern) {
    // For shorter patterns the offsets stay 0 and go unused, as FindBytewise returns before it
    // reaches ScanAnchors.
    if (pattern.size() > 1) {
        const Anchors an = ChooseAnchors(pattern);
        m_nFirst = an.first;
        m_nSecond = an.second;
    }
}

std::size_t Needle::FindIn(std::string_view text, std::size_t from) const {
    if (!g_pLeadBytes || m_Pattern.empty()) return FindBytewise(text, from);
    return FirstAtCharacter(text, from, [&](std::size_t at) { return FindBytewise(text, at); });
}

std::size_t Needle::FindBytewise(std::string_view text, std::size_t from) const {
    const std::string_view needle = m_Pattern;
    // The first test protects the subtraction in the second. from may equal text.size(), where an
    // empty needle is still found.
    if (from > text.size() || needle.size() > text.size() - from) return kNone;
    if (needle.empty()) return from;
    if (needle.size() == 1) return FindByteBytewise(text, needle[0], from);
    const char* t = text.data();
    // The last start leaves room for the whole needle, so both the anchor reads and the memcmp
    // stay inside text.
    return ScanAnchors(t, from, text.size() - needle.size(), m_nFirst, m_nSecond, needle[m_nFirst],
                       needle[m_nSecond], [&](std::size_t q) {
                           return std::memcmp(t + q, needle.data(), needle.size()) == 0;
                       });
}

// Copies the patterns, so unlike Needle it does not depend on the caller's bytes afterwards. Empty
// and repeated patterns are dropped; with none left, Next returns npos.
PatternSet::PatternSet(const std::vector<std::string_view>& patterns) {
    // Group by anchors through a map: a rules file may hold a million rules.
    std::unordered_map<std::string, std::size_t> groupOf;
    std::unordered_set<std::string_view> seen;
    for (const std::string_view p : patterns) {
        if (p.empty() || !seen.insert(p).second) continue;
        const Anchors an = ChooseAnchors(p);
        // The key is the raw bytes of both offsets followed by both anchor bytes, so patterns
        // share a group only if all four agree.
        std::string key(reinterpret_cast<const char*>(&an), sizeof an);
        key += p[an.first];
        key += p[an.second];
        // The size before insertion is the index the new group will get, provided a group is
        // appended exactly when the key was added.
        const auto [it, added] = groupOf.try_emplace(std::move(key), m_Groups.size());
        if (added) {
            Group& g = m_Groups.emplace_back();
            g.first = an.first;
            g.second = an.second;
            g.a = p[an.first];
            g.b = p[an.second];
            // Without this the default of 0 would win the min below and stay.
            g.shortest = p.size();
        }
        Group& g = m_Groups[it->second];
        g.shortest = std::min(g.shortest, p.size());
        g.patterns.emplace_back(p);
    }
    // A pass per group is cheaper for a few groups; patterns under three bytes filter poorly.
    std::size_t shortest = std::numeric_limits<std::size_t>::max();
    for (const Group& g : m_Groups) shortest = std::min(shortest, g.shortest);
    // The filter reads p[0] to p[2], so every pattern needs at least three bytes.
    if (m_Groups.size() >= 3 && shortest >= 3 && HasSsse3()) {
        m_Teddy.enabled = true;
        m_Teddy.shortest = shortest;
        std::size_t n = 0;
        for (const Group& g : m_Groups) {
            for (const std::string& p : g.patterns) {
                // Patterns are dealt out in turn, so the ninth shares bucket 0 with the first.
                const std::size_t bucket = n++ % 8;
                m_Teddy.buckets[bucket].push_back(p);
                for (std::size_t i = 0; i < 3; ++i) {
                    const auto c = static_cast<unsigned char>(p[i]);
                    // Nibbles of different patterns mix within a bucket: 'a' (0x61) and 'B' (0x42)
                    // together also let 'b' (0x62) through. Hence each candidate is compared in
                    // full.
                    m_Teddy.lo[i][c & 15] |= static_cast<unsigned char>(1u << bucket);
                    m_Teddy.hi[i][c >> 4] |= static_cast<unsigned char>(1u << bucket);
                }
            }
        }
    }
    // The next fields start as 0, which would pass for a cached hit at position 0.
    Reset();
}

#if defined(TAGSMITH_X86)
__attribute__((target("ssse3"))) std::size_t PatternSet::TeddyScan(std::string_view text,
                                                                   std::size_t from) const {
    const char* t = text.data();
    const std::size_t size = text.size();
    // Compares only the patterns in the buckets whose bits are set, so a pattern is tried only
    // where its first three bytes may fit.
    auto verify = [&](std::size_t q, unsigned buckets) {
        for (; buckets; buckets &= buckets - 1)
            if (AnyStartsAt(m_Teddy.buckets[__builtin_ctz(buckets)], t, size, q)) return true;
        return false;
    };
    const __m128i nibble = _mm_set1_epi8(0x0F);
    __m128i lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
        lo[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(m_Teddy.lo[i]));
        hi[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(m_Teddy.hi[i]));
    }
    std::size_t q = from;
    if (HasAvx2())
        if (const std::size_t hit = TeddyAvx2Steps(m_Teddy.lo, m_Teddy.hi, t, q, size, verify);
            hit != kNone)
            return hit;
    // Same filter as the AVX2 steps at half the width: 16 starts plus two more bytes make 18.
    for (; size >= 18 && q <= size - 18; q += 16) {
        __m128i hit = _mm_set1_epi8(-1);
        for (int i = 0; i < 3; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + q + i));
            const __m128i l = _mm_shuffle_epi8(lo[i], _mm_and_si128(v, nibble));
            const __m128i h = _mm_shuffle_epi8(hi[i], _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
            hit = _mm_and_si128(hit, _mm_and_si128(l, h));
        }
        // Only 16 bits are meaningful, so they are flipped by XOR; a plain complement would also
        // set the upper 16 and produce false starts.
        auto mask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(hit, _mm_setzero_si128()))) ^
            0xFFFFu;
        if (mask) [[unlikely]] {
            alignas(16) unsigned char buckets[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(buckets), hit);
            for (; mask; mask &= mask - 1) {
                const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
                if (verify(q + bit, buckets[bit])) return q + bit;
            }
        }
    }
    // The last starts skip the filter and try all eight buckets. The bound also keeps q within
    // size, as AnyStartsAt requires.
    for (; q + m_Teddy.shortest <= size; ++q)
        if (verify(q, 0xFF)) return q;
    return kNone;
}
#else
// Never called here: HasSsse3 returns false without TAGSMITH_X86, so Teddy stays disabled.
std::size_t PatternSet::TeddyScan(std::string_view, std::size_t) const {
    return kNone;
}
#endif

void PatternSet::Reset() {
    for (Group& g : m_Groups) g.next = kUnknown;
    m_Teddy.next = kUnknown;
}

std::size_t PatternSet::Next(std::string_view text, std::size_t from) {
    if (m_Teddy.enabled) {
        std::size_t& next = m_Teddy.next;
        // A cached kNone is never rescanned before Reset, which holds because from only grows and
        // the text stays the same.
        if (Stale(next, from)) next = from > text.size() ? kNone : TeddyScan(text, from);
        return next;
    }
    std::size_t earliest = kNone;
    // Only groups whose hit lies before from are scanned again. With hits cached at 12 and 40 and
    // from = 13, the first group rescans and the second keeps 40.
    for (Group& g : m_Groups) {
        if (Stale(g.next, from)) {
            if (from > text.size() || g.shortest > text.size() - from) {
                g.next = kNone;
            } else {
                const char* t = text.data();
                const std::size_t size = text.size();
                // The bound comes from the group's shortest pattern so that its last possible
                // start is covered. The anchor offsets lie inside every pattern of the group, so
                // the anchor reads stay within text.
                g.next =
                    ScanAnchors(t, from, size - g.shortest, g.first, g.second, g.a, g.b,
                                [&](std::size_t q) { return AnyStartsAt(g.patterns, t, size, q); });
            }
        }
        earliest = std::min(earliest, g.next);
    }
    return earliest;
}

}  // namespace tagsmith
