#include "text/line_end.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace tagsmith {
namespace {

TEST(LineEnd, BeforeLineEndDropsOneCrBeforeTheLf) {
    const struct {
        std::string_view beforeLf, cr, line;
    } cases[] = {
        {"", "\r", ""},
        {"a", "\r", "a"},
        {"a\r", "\r", "a"},
        {"a\r\r", "\r", "a\r"},  // one CR belongs to the line end, the other to the line
        {"\r", "\r", ""},
        {"a\rb", "\r", "a\rb"},
        {std::string_view("a\0\r\0", 4), std::string_view("\r\0", 2),
         std::string_view("a\0", 2)},  // UTF-16LE
        {std::string_view("\0a\0\r", 4), std::string_view("\0\r", 2),
         std::string_view("\0a", 2)},  // UTF-16BE
    };
    for (const auto& c : cases)
        EXPECT_EQ(BeforeLineEnd(c.beforeLf, c.cr), c.line) << '"' << c.beforeLf << '"';
}

// The line found at start, its LF searched for from there as a reader does.
TEST(LineEnd, LineAtIsTheLineWithoutItsLineEnd) {
    const struct {
        std::string_view text;
        std::size_t start;
        std::string_view line;
    } cases[] = {
        {"", 0, ""},
        {"abc", 0, "abc"},             // no LF: the rest of the text
        {"abc\ndef\n", 0, "abc"},      // LF
        {"abc\r\ndef\r\n", 0, "abc"},  // CR LF
        {"a\rbc", 0, "a\rbc"},         // a lone CR, no LF
        {"a\rb\nc", 0, "a\rb"},        // a lone CR before the LF's line end
        {"ab\r", 0, "ab\r"},           // a CR with no LF after it is no line end
        {"\n", 0, ""},                 // an empty line
        {"\r\n", 0, ""},               // an empty line ended by CR LF
        {"a\r\r\n", 0, "a\r"},         // CR CR LF keeps one CR
        {"abc\ndef\r\nx", 4, "def"},   // a later line
        {"abc\ndef", 4, "def"},        // the last line, with no LF
        {"abc\n", 4, ""},              // the empty rest after the last LF
    };
    for (const auto& c : cases) {
        const std::size_t lf = c.text.find('\n', c.start);
        EXPECT_EQ(LineAt(c.text, c.start, lf), c.line) << '"' << c.text << "\" from " << c.start;
    }
}

}  // namespace
}  // namespace tagsmith
