#pragma once

#include <cstdint>
#include <string_view>

namespace tagsmith {

// The build-number conversion, used for the Number argument and the build-number file alike:
// skip leading white space (space, \t, \v, \f, \r and \n), take an optional '+' or '-', then the
// decimal digits up to the first non-digit. Digits accumulate modulo 2^32 and '-' negates modulo
// 2^32. No digits give 0. Never fails.
std::uint32_t AtoiU32(std::string_view text);

// Unsigned decimal text of a 32-bit number, without sign, padding or leading zeros ("%lu").
struct DecimalText {
    char digits[10];
    unsigned char length;
    std::string_view View() const { return {digits, length}; }
};
DecimalText FormatLu(std::uint32_t number);

}  // namespace tagsmith
