#include "platform/text_search.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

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

// Random patterns from a small alphabet against random texts: PatternSet must return the earliest
// occurrence of any pattern, as std::string::find over all of them does, at every step.
void CheckPatternSet(
    unsigned seed, const std::string& alphabet,
    const std::function<std::string(std::mt19937&, const std::function<std::string(std::size_t)>&)>&
        makePattern,
    int minPatterns, int extraPatterns) {
    std::mt19937 rng(seed);
    auto random = [&](std::size_t len) {
        std::string s(len, ' ');
        for (char& c : s) c = alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> owned;
        for (int i = 0, n = minPatterns + static_cast<int>(rng() % extraPatterns); i < n; ++i)
            owned.push_back(makePattern(rng, random));
        const std::vector<std::string_view> patterns(owned.begin(), owned.end());
        PatternSet set(patterns);
        const std::string text = random(rng() % 300);
        std::size_t from = 0;
        for (int step = 0; step < 6; ++step) {
            std::size_t expected = std::string::npos;
            for (const auto& p : owned) expected = std::min(expected, text.find(p, from));
            ASSERT_EQ(set.Next(text, from), expected) << "text '" << text << "' from " << from;
            if (expected == std::string::npos) break;
            from = expected + 1 + rng() % 3;
        }
    }
}

// Patterns that share anchors are searched together; the earliest hit of any of them must come
// back, whichever group it is in.
TEST(PatternSet, FindsTheEarliestOccurrenceOfAnyPattern) {
    CheckPatternSet(
        11, "AB:_ x0",
        [](std::mt19937& rng, const auto& random) {
            return rng() % 3 ? "AB_" + random(rng() % 3) + ":" : random(1 + rng() % 3);
        },
        1, 5);
}

// Many patterns of three bytes or more take the one-pass filter on CPUs that have it.
TEST(PatternSet, ManyPatternsInOnePass) {
    CheckPatternSet(
        5, "AaBb:\" \x80\xFF",
        [](std::mt19937& rng, const auto& random) { return random(3 + rng() % 4); }, 3, 20);
}

TEST(FindLastByte, AgreesWithStringRfind) {
    std::mt19937 rng(3);
    for (int round = 0; round < 5000; ++round) {
        std::string text(rng() % 300, 'x');
        for (int i = 0, n = static_cast<int>(rng() % 3); i < n && !text.empty(); ++i)
            text[rng() % text.size()] = '\n';
        const std::size_t from = rng() % (text.size() + 1);
        const std::size_t want = text.rfind('\n');
        ASSERT_EQ(FindLastByte(text, '\n', from),
                  want != std::string::npos && want >= from ? want : std::string::npos)
            << "size " << text.size() << " from " << from;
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
