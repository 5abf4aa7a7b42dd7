// Hostile input as POSIX hosts meet it: terminal escapes in a path, lines of hundreds of
// megabytes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

// A line of 100 MiB goes out in pieces: whole where no rule matches it, and taken back where its
// PATTERN is at its very end, over the old output too, which stays untouched where the text is the
// same. (The bench holds the memory such a line takes under 16 MiB.)
TEST(HostileInput, SlowLineOfAHundredMegabytesGoesOutOrIsTakenBack) {
    test::TempDir dir;
    constexpr std::size_t kLine = 100u << 20;
    std::string line(kLine, 'x');
    test::Populate(dir, With(kTypical, {{"in.txt", line + "\nBuild: 0\n"}}));
    auto r = test::RunTool(kArgs, dir.Path().string(), test::Unwrapped());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::ReadFile(dir / "out.txt") == line + "\nBuild: 42\n") << "the line whole";
    line.replace(kLine - 6, 6, "Build:");
    test::WriteFile(dir / "in.txt", line + "\ntail\n");
    line.clear();
    line.shrink_to_fit();
    auto args = kArgs;
    args.push_back("7");
    r = test::RunTool(args, dir.Path().string(), test::Unwrapped());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), "Build: 7\ntail\n") << "over the old output";
    const auto old = std::filesystem::last_write_time(dir / "out.txt") - std::chrono::hours(1);
    std::filesystem::last_write_time(dir / "out.txt", old);
    r = test::RunTool(args, dir.Path().string(), test::Unwrapped());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), "Build: 7\ntail\n") << "the same text";
    EXPECT_EQ(std::filesystem::last_write_time(dir / "out.txt"), old) << "left untouched";
}

}  // namespace
}  // namespace tagsmith
