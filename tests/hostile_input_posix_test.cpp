// Hostile input as POSIX hosts meet it: terminal escapes in a path, a line of hundreds of
// megabytes.

#include <gtest/gtest.h>

#include <string>

#include "e2e.h"
#include "test_util.h"

namespace tagsmith {
namespace {

using namespace e2e;

// The escape sequence could retitle or clear the terminal that shows the message.
TEST(HostileInput, EscapeSequenceInTheBuildNumberPathIsShownEscaped) {
    const Files files = {{"rules.txt", "\x1b]0;pwned\x07\nx->:y\n"}, {"in.txt", "x\n"}};
    RunCases({{"escape sequence", files, kArgs, 2, "",
               ErrorLine("cannot open build-number file '\\x1B]0;pwned\\x07': No such file or "
                         "directory" +
                         NamedOn(1)),
               files}});
}

// Lines have no length limit. (The bench holds the memory such lines take to its target.)
TEST(HostileInput, SlowLineOfHundredsOfMegabytes) {
    test::TempDir dir;
    constexpr std::size_t kLine = 300u << 20;
    std::string input(kLine, 'x');
    input.replace(kLine - 10, 6, "Build:");
    input += "\ntail\n";
    test::Populate(dir, With(kTypical, {{"in.txt", input}}));
    input.clear();
    input.shrink_to_fit();
    const auto r = test::RunTool(kArgs, dir.Path().string(), test::Unwrapped());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), "Build: 42\ntail\n");
}

}  // namespace
}  // namespace tagsmith
