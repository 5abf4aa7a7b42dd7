#include "platform/text_search.h"

#include <cstring>

namespace tagsmith {

std::size_t FindByte(std::string_view text, char c, std::size_t from) {
    if (from >= text.size()) return std::string_view::npos;
    const void* hit = std::memchr(text.data() + from, c, text.size() - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
               : std::string_view::npos;
}

std::size_t FindText(std::string_view text, std::string_view needle, std::size_t from) {
    if (from > text.size() || needle.size() > text.size() - from) return std::string_view::npos;
    if (needle.empty()) return from;
    const char* const base = text.data();
    const char* p = base + from;
    const char* const last = base + text.size() - needle.size();  // last possible start
    const char first = needle[0];
    const char* const rest = needle.data() + 1;
    const std::size_t restLen = needle.size() - 1;
    // memchr for the first byte is vectorised in every libc and beats a general algorithm for the
    // short patterns rules hold; the tail comparison rarely runs for more than a byte or two.
    while (p <= last) {
        p = static_cast<const char*>(std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
        if (!p) return std::string_view::npos;
        if (std::memcmp(p + 1, rest, restLen) == 0) return static_cast<std::size_t>(p - base);
        ++p;
    }
    return std::string_view::npos;
}

}  // namespace tagsmith
