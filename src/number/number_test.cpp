#include "number/number.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tagsmith {
namespace {

TEST(AtoiU32, ConvertsLikeTheBuildNumberRule) {
    const struct {
        std::string text;
        std::uint32_t value;
    } cases[] = {
        {"", 0},
        {"41", 41},
        {"  42abc", 42},
        {"\t\v\f\r\n 7", 7},
        {"+9", 9},
        {"-1", 4294967295u},
        {"-0", 0},
        {"abc", 0},
        {"- 5", 0},     // no white space between sign and digits
        {"+-5", 0},     // one sign at most
        {"12 34", 12},  // digits end at the first non-digit
        {"0042", 42},
        {"4294967295", 4294967295u},
        {"4294967296", 0},  // wraps modulo 2^32
        {"4294967297", 1},
        {"-4294967295", 1},
        {"99999999999999999999", 1661992959u},  // 10^20 - 1 modulo 2^32
        {std::string("5\0"
                     "9",
                     3),
         5},  // a NUL ends the digits like any non-digit
        {"\xEF\xBB\xBF"
         "5",
         0},  // a byte-order mark is not white space
    };
    for (const auto& c : cases) EXPECT_EQ(AtoiU32(c.text), c.value) << '"' << c.text << '"';
}

// Where Feed says the number ends (the characters it took), and whether it saw a digit: a caller
// reading a stream stops there, and a marked build-number file without digits loses its mark.
TEST(NumberParser, SaysWhereTheNumberEndsAndWhetherItHadDigits) {
    const struct {
        std::string text;
        std::size_t taken;
        bool digits;
        std::uint32_t value;
    } cases[] = {
        {"", 0, false, 0},
        {"41", 2, true, 41},
        {"  42abc", 4, true, 42},
        {"\n\r 7\n", 4, true, 7},  // a LF among the leading blanks is one of them
        {"-", 1, false, 0},
        {"-x", 1, false, 0},
        {"+-5", 1, false, 0},
        {"- 5", 1, false, 0},
        {"-0", 2, true, 0},
        {"12 34", 2, true, 12},
        {"x1", 0, false, 0},
        {"\xEF\xBB\xBF"
         "5",
         0, false, 0},
    };
    for (const auto& c : cases) {
        NumberParser parser;
        std::size_t taken = 0;
        while (taken < c.text.size() && parser.Feed(c.text[taken])) ++taken;
        EXPECT_EQ(taken, c.taken) << '"' << c.text << '"';
        EXPECT_EQ(parser.SawDigits(), c.digits) << '"' << c.text << '"';
        EXPECT_EQ(parser.Value(), c.value) << '"' << c.text << '"';
        EXPECT_EQ(AtoiU32(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(FormatLu, WritesUnsignedDecimalWithoutPadding) {
    EXPECT_EQ(FormatLu(0).View(), "0");
    EXPECT_EQ(FormatLu(42).View(), "42");
    EXPECT_EQ(FormatLu(4294967295u).View(), "4294967295");
}

TEST(AtoiU32, ReadsBackEveryFormattedValue) {
    for (std::uint32_t v : {0u, 1u, 9u, 10u, 1000u, 2147483647u, 2147483648u, 4294967295u})
        EXPECT_EQ(AtoiU32(FormatLu(v).View()), v);
}

}  // namespace
}  // namespace tagsmith
