#include "platform/wtf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tagsmith {
namespace {

TEST(Wtf8, ConvertsBothWays) {
    const struct {
        std::u16string utf16;
        std::string wtf8;
    } cases[] = {
        {u"", ""},
        {u"plain.txt", "plain.txt"},
        {u"\u00E9\u03A9\u30BD", "\xC3\xA9\xCE\xA9\xE3\x82\xBD"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair is one code point
        {u"a\xD800"
         "b",
         "a\xED\xA0\x80"
         "b"},                                          // a lone high surrogate survives
        {u"\xDC00", "\xED\xB0\x80"},                    // and a lone low one
        {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},  // low then high is no pair
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {u"\uFFFF\u0080\u07FF\u0800", "\xEF\xBF\xBF\xC2\x80\xDF\xBF\xE0\xA0\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf16ToWtf8(c.utf16), c.wtf8);
        EXPECT_EQ(Wtf8ToUtf16(c.wtf8), c.utf16);
    }
}

TEST(Wtf8, RefusesWhatNoUtf16TextGives) {
    for (const char* bad : {
             "\x80",                      // a continuation byte alone
             "\xC3",                      // a sequence cut short
             "\xC0\xAF",                  // overlong "/"
             "\xE0\x80\xAF",              // overlong "/" in three bytes
             "\xF4\x90\x80\x80",          // beyond U+10FFFF
             "\xFF",                      // never in UTF-8
             "\xED\xA0\x80\xED\xB0\x80",  // a pair written as two surrogates is not WTF-8
         })
        EXPECT_FALSE(Wtf8ToUtf16(bad).has_value()) << bad;
}

// Text that need not be well formed (a rules file's PATTERN and LINE, for a UTF-16 input): each
// byte that starts no sequence is U+FFFD, and what the strict conversion takes comes out alike.
TEST(Wtf8, ReplacingConversionKeepsWhatItCanAndMarksTheRest) {
    const struct {
        std::string text;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"a\xC3\xA9", u"a\u00E9"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xED\xA0\x80", u"\xD800"},  // a lone surrogate, as WTF-8 has it
        {"\x80", u"\uFFFD"},
        {"\xC3", u"\uFFFD"},
        {"a\xFF"
         "b",
         u"a\uFFFD"
         u"b"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                       // overlong: each byte
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},             // overlong in three bytes
        {"\xF4\x90\x80\x80", std::u16string(4, u'\uFFFD')},  // beyond U+10FFFF
        {"\xE3\x82x", u"\uFFFD\uFFFDx"},                     // a sequence cut short
        // A pair written as two surrogates, which the strict conversion refuses, is the pair.
        {"\xED\xA0\x80\xED\xB0\x80", u"\xD800\xDC00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToUtf16Replacing(c.text), c.utf16) << c.text;
        if (const auto strict = Wtf8ToUtf16(c.text)) {
            EXPECT_EQ(*strict, c.utf16) << c.text;
        }
    }
}

// Every UTF-16 string, valid or not, comes back unchanged.
TEST(Wtf8, RoundTripsRandomUtf16) {
    std::mt19937 random(7);
    const char16_t alphabet[] = {u'a',   u'/',   0x7F,   0x80,   0x7FF,  0x800,  0xD7FF,
                                 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFF, 0};
    for (int i = 0; i < 20000; ++i) {
        std::u16string s;
        for (int n = static_cast<int>(random() % 8); n > 0; --n)
            s += alphabet[random() % (sizeof alphabet / sizeof alphabet[0])];
        const auto back = Wtf8ToUtf16(Utf16ToWtf8(s));
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(*back, s);
    }
}

}  // namespace
}  // namespace tagsmith
