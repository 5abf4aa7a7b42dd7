#pragma once

#include <cstddef>
#include <string_view>

namespace tagsmith {

// Every search of the rules and the rewriter goes through these two, so that a host whose code
// page has double-byte characters can refine them in one place. Here text is searched byte-wise,
// which is exact for single-byte code pages and for UTF-8 (no byte of a multibyte UTF-8 sequence
// equals an ASCII byte).

// Position of the first byte c in text at or after from, or npos.
std::size_t FindByte(std::string_view text, char c, std::size_t from = 0);

// Position of the first occurrence of needle in text at or after from, or npos. An empty needle
// is found at from.
std::size_t FindText(std::string_view text, std::string_view needle, std::size_t from = 0);

}  // namespace tagsmith
