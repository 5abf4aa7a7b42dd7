#include "platform/text_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tagsmith {
namespace {

// The vectorised search against std::string::find, over lengths that put hits and near misses in
// every position of the 64-byte steps and in the tail after them.
TEST(FindText, AgreesWithStringFind) {
    std::mt19937 rng(7);
    const std::string alphabet = "aAbB -\r\n\xC3\xA9{";
    for (int round = 0; round < 20000; ++round) {
        std::string text(rng() % 200, ' ');
        for (char& c : text) c = alphabet[rng() % alphabet.size()];
        std::string needle(1 + rng() % 6, ' ');
        for (char& c : needle) c = alphabet[rng() % alphabet.size()];
        if (rng() % 2 && text.size() >= needle.size())  // plant a hit now and then
            text.replace(rng() % (text.size() - needle.size() + 1), needle.size(), needle);
        const std::size_t from = text.empty() ? 0 : rng() % (text.size() + 1);
        ASSERT_EQ(FindText(text, needle, from), text.find(needle, from))
            << "text '" << text << "' needle '" << needle << "' from " << from;
    }
}

TEST(FindText, EdgeCases) {
    EXPECT_EQ(FindText("abc", "", 1), 1u);
    EXPECT_EQ(FindText("abc", "abcd"), std::string_view::npos);
    EXPECT_EQ(FindText("abc", "c", 3), std::string_view::npos);
    EXPECT_EQ(FindText("abc", "bc", 4), std::string_view::npos);
    const std::string big = std::string(1000, 'x') + "NEEDLE";
    EXPECT_EQ(FindText(big, "NEEDLE"), 1000u);
    EXPECT_EQ(FindText(big, "NEEDLE", 1001), std::string_view::npos);
    EXPECT_EQ(FindByte("a\0b", '\0'), std::string_view::npos);  // a C string: no NUL inside
    EXPECT_EQ(FindByte(std::string_view("a\0b", 3), '\0'), 1u);
}

}  // namespace
}  // namespace tagsmith
