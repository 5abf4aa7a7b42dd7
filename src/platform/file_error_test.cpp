#include "platform/file_error.h"

#include <gtest/gtest.h>

namespace tagsmith {
namespace {

TEST(EscapeForMessage, ShowsInvisibleBytesAsHex) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"version.txt", "version.txt"},
        {"dir with space/a b", "dir with space/a b"},
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},                     // visible UTF-8 stays
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},   // CJK stays
        {"\xEF\xBB\xBFversion.txt", "\\xEF\\xBB\\xBFversion.txt"},  // byte-order mark
        {"a\x1b[31mred", "a\\x1B[31mred"},                          // terminal escape
        {"tab\there", "tab\\x09here"},
        {"cr\r", "cr\\x0D"},
        {"del\x7f", "del\\x7F"},
        {"\xC2\x9B"
         "2J",
         "\\xC2\\x9B2J"},                           // C1 control (CSI)
        {"bad\xFF", "bad\\xFF"},                    // invalid UTF-8
        {"\xC3", "\\xC3"},                          // cut-off sequence
        {"\xC0\xAF", "\\xC0\\xAF"},                 // overlong
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},        // surrogate
        {"rtl\xE2\x80\xAE", "rtl\\xE2\\x80\\xAE"},  // direction override
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"C:\\dir\\file.txt", "C:\\dir\\file.txt"},  // a Windows path reads as it is
        {"\\\\server\\share", "\\\\server\\share"},
        {"lf\n", "lf\\x0A"},  // an escaped byte and a literal one never read alike:
        {"lit\\x0A", "lit\\x5Cx0A"},
        {"C:\\x64\\bin", "C:\\x5Cx64\\bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeForMessage(c.in), c.out) << c.out;
}

TEST(FileError, MessageNamesOperationRolePathAndReason) {
    const FileError e("open", "build-number file", "v\x1b.txt", "No such file or directory");
    EXPECT_STREQ(e.what(), "cannot open build-number file 'v\\x1B.txt': No such file or directory");
    EXPECT_EQ(e.Path(), "v\x1b.txt");  // the raw path stays available
}

}  // namespace
}  // namespace tagsmith
