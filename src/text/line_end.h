#pragma once

#include <string_view>

namespace tagsmith {

// A line ends with LF, and one CR just before the LF belongs to the line end, not to the line:
// the text before a LF, less that CR. cr is the CR as the text encodes it (two bytes in UTF-16,
// for text of whole code units).
constexpr std::string_view BeforeLineEnd(std::string_view beforeLf, std::string_view cr = "\r") {
    if (beforeLf.ends_with(cr)) beforeLf.remove_suffix(cr.size());
    return beforeLf;
}

}  // namespace tagsmith
