#pragma once

#include <cstdint>
#include <string_view>

namespace tagsmith {

// The build-number rule, the one parser of it, a character at a time: skip leading white space
// (space, \t, \v, \f, \r and \n), take an optional '+' or '-', then the decimal digits up to the
// first non-digit. Digits accumulate modulo 2^32 and '-' negates modulo 2^32. No digits give 0.
// Never fails. A caller that reads the number from a stream stops where Feed says it ends.
class NumberParser {
  public:
    // Takes the next character: false when it is no part of the number, which has then ended.
    bool Feed(char c) {
        if (m_bLeading) {
            if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
            m_bLeading = false;
            if (c == '+' || c == '-') {
                m_bNegative = c == '-';
                return true;
            }
        }
        if (c < '0' || c > '9') return false;
        m_bDigits = true;
        m_nValue = m_nValue * 10u + static_cast<std::uint32_t>(c - '0');  // wraps modulo 2^32
        return true;
    }
    std::uint32_t Value() const { return m_bNegative ? 0u - m_nValue : m_nValue; }
    bool SawDigits() const { return m_bDigits; }

  private:
    bool m_bLeading = true;
    bool m_bNegative = false;
    bool m_bDigits = false;
    std::uint32_t m_nValue = 0;
};

// The rule applied to the whole text (the Number argument).
std::uint32_t AtoiU32(std::string_view text);

// Unsigned decimal text of a 32-bit number, without sign, padding or leading zeros ("%lu").
struct DecimalText {
    char digits[10];
    unsigned char length;
    std::string_view View() const { return {digits, length}; }
};
DecimalText FormatLu(std::uint32_t number);

}  // namespace tagsmith
