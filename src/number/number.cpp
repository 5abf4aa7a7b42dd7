/*
 * Turns text into a 32-bit number through NumberParser, and such a number back into decimal text.
 */
#include "number/number.h"

#include <charconv>

namespace tagsmith {

std::uint32_t AtoiU32(std::string_view text) {
    NumberParser parser;
    for (const char c : text)
        if (!parser.Feed(c)) break;
    return parser.Value();
}

DecimalText FormatLu(std::uint32_t number) {
    DecimalText text{};
    // Cannot run out of room: the largest value, 4294967295, fills exactly ten digits.
    const auto result = std::to_chars(text.digits, text.digits + sizeof text.digits, number);
    text.length = static_cast<unsigned char>(result.ptr - text.digits);
    return text;
}

}  // namespace tagsmith
