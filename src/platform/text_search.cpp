#include "platform/text_search.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tagsmith {

namespace {

// How often a byte turns up in source text and the like, roughly (higher is more common); used
// to pick the two bytes of a pattern that the fast filter looks for.
int Commonness(unsigned char c) {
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

#if defined(__SSE2__)
// Finds needle (at least two bytes) by testing two of its bytes at once for 16 start positions,
// and comparing the whole needle only where both agree.
std::size_t FindTextSse2(const char* text, std::size_t size, std::string_view needle,
                         std::size_t from) {
    const std::size_t n = needle.size();
    std::size_t i1 = 0, i2 = n - 1;  // the two rarest positions, i1 < i2
    {
        int best1 = 256, best2 = 256;
        std::size_t p1 = 0, p2 = n - 1;
        for (std::size_t i = 0; i < n; ++i) {
            const int c = Commonness(static_cast<unsigned char>(needle[i]));
            if (c < best1) {
                best2 = best1;
                p2 = p1;
                best1 = c;
                p1 = i;
            } else if (c < best2) {
                best2 = c;
                p2 = i;
            }
        }
        if (p1 != p2 && best2 < 256) {
            i1 = p1 < p2 ? p1 : p2;
            i2 = p1 < p2 ? p2 : p1;
        }
    }
    const __m128i v1 = _mm_set1_epi8(needle[i1]);
    const __m128i v2 = _mm_set1_epi8(needle[i2]);
    auto pairMask = [&](std::size_t at) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at + i1));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at + i2));
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2)))));
    };
    std::size_t pos = from;
    const std::size_t last = size - n;  // last possible start
    // 64 start positions per step: candidates are rare, so one test covers four vectors.
    while (pos + 64 <= last + 1) {
        std::uint64_t mask = pairMask(pos) | pairMask(pos + 16) << 16 | pairMask(pos + 32) << 32 |
                             pairMask(pos + 48) << 48;
        while (mask) [[unlikely]] {
                const auto bit = static_cast<std::size_t>(__builtin_ctzll(mask));
                if (std::memcmp(text + pos + bit, needle.data(), n) == 0) return pos + bit;
                mask &= mask - 1;
            }
        pos += 64;
    }
    for (; pos <= last; ++pos)
        if (text[pos + i1] == needle[i1] && std::memcmp(text + pos, needle.data(), n) == 0)
            return pos;
    return std::string_view::npos;
}
#endif

}  // namespace

std::size_t FindByte(std::string_view text, char c, std::size_t from) {
    if (from >= text.size()) return std::string_view::npos;
    const void* hit = std::memchr(text.data() + from, c, text.size() - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
               : std::string_view::npos;
}

std::size_t FindText(std::string_view text, std::string_view needle, std::size_t from) {
    if (from > text.size() || needle.size() > text.size() - from) return std::string_view::npos;
    if (needle.empty()) return from;
    if (needle.size() == 1) return FindByte(text, needle[0], from);
#if defined(__SSE2__)
    return FindTextSse2(text.data(), text.size(), needle, from);
#else
    const char* const base = text.data();
    const char* p = base + from;
    const char* const last = base + text.size() - needle.size();
    while (p <= last) {
        p = static_cast<const char*>(
            std::memchr(p, needle[0], static_cast<std::size_t>(last - p) + 1));
        if (!p) return std::string_view::npos;
        if (std::memcmp(p, needle.data(), needle.size()) == 0)
            return static_cast<std::size_t>(p - base);
        ++p;
    }
    return std::string_view::npos;
#endif
}

}  // namespace tagsmith
