/*
 * Converts between decimal text and 32-bit numbers without allocating, throwing or consulting the
 * locale.
 */
#include "number/number.h"

#include <charconv>

namespace tagsmith {

std::uint32_t AtoiU32(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::uint32_t value = 0;  // unsigned arithmetic wraps modulo 2^32 by definition
    // For "4294967296", 429496729 * 10 + 6 is exactly 2^32, so value wraps to 0.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    return negative ? 0u - value : value;
}

DecimalText FormatLu(std::uint32_t number) {
    DecimalText text{};
    // Cannot run out of room: the largest value, 4294967295, fills all ten digits, leaving no
    // terminator.
    const auto result = std::to_chars(text.digits, text.digits + sizeof text.digits, number);
    text.length = static_cast<unsigned char>(result.ptr - text.digits);
    return text;
}

}  // namespace tagsmith
