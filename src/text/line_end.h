#pragma once

#include <cstddef>
#include <string_view>

namespace tagsmith {

// A line ends with LF, and one CR just before the LF belongs to the line end, not to the line:
// the text before a LF, less that CR. cr is the CR as the text encodes it (two bytes in UTF-16,
// for text of whole code units).
constexpr std::string_view BeforeLineEnd(std::string_view beforeLf, std::string_view cr = "\r") {
    if (beforeLf.ends_with(cr)) beforeLf.remove_suffix(cr.size());
    return beforeLf;
}

// The line of text that starts at start and ends at the LF at lf, without its line end; with
// lf npos (no LF after start) the line is the rest of the text.
constexpr std::string_view LineAt(std::string_view text, std::size_t start, std::size_t lf) {
    return lf == std::string_view::npos ? text.substr(start)
                                        : BeforeLineEnd(text.substr(start, lf - start));
}

}  // namespace tagsmith
