// Hostile input and concurrent runs, on every host: the real executable in a fresh directory.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"
#include "test_util.h"

namespace tagsmith {
namespace {

using e2e::ErrorLine;
using e2e::Saved;
using test::Host;
using test::Populate;
using test::ReadFile;
using test::RunTool;
using test::TempDir;
using test::Unwrapped;
namespace fs = std::filesystem;

const std::string kRules = "version.txt\nBuild:->:Build: {BuildNr}\n";

TEST(HostileInput, OddBytesPassThroughExactly) {
    using namespace std::string_literals;
    const struct {
        const char* name;
        std::string rules, version, input;
        int status;
        std::string err, output, versionAfter;
    } cases[] = {
        {"NUL, lone CR, BOM and invalid UTF-8 in the input", kRules, "1\n",
         "\xEF\xBB\xBFok\n\0\0\n\xFF\xFE\x80\nlone\rcr\n"s, 0, "",
         Host("\xEF\xBB\xBFok\n\0\0\n\xFF\xFE\x80\nlone\rcr\n"s), Saved("1\n", "2")},
        {"NUL in a PATTERN", "version.txt\na\0b->:hit {BuildNr}\n"s, "1\n", "xa\0by\nab\n"s, 0, "",
         Host("hit 2\nab\n"), Saved("1\n", "2")},
        // Where 0xFE starts a double-byte character (code pages 936, 949, 950), the input's
        // 0xFE "b" is one character, which a PATTERN ending in a lone 0xFE does not match.
        {"invalid UTF-8 PATTERN and LINE", "version.txt\n\xFF\xFE->:\xC3(\n", "1\n",
         "a\xFF\xFE"
         "b\n",
         0, "",
         test::LeadByte(0xFE) ? Host("a\xFF\xFE"
                                     "b\n")
                              : Host("\xC3(\n"),
         Saved("1\n", "2")},
        {"NUL in the build-number path", "vers\0ion.txt\nx->:y\n"s, "1\n", "x\n", 2,
         ErrorLine("cannot open build-number file 'vers\\x00ion.txt': the path contains a NUL "
                   "byte"),
         "", "1\n"},
        {"number far beyond 32 bits", kRules, "123456789012345678901234567890\n", "Build:\n", 0, "",
         Host("Build: 1312754387\n"),
         Saved("123456789012345678901234567890\n", "1312754387")},  // old bytes stay
        {"NUL in the build-number file", kRules,
         "7\0"
         "9\n"s,
         "Build:\n", 0, "", Host("Build: 8\n"),
         Saved("7\0"
               "9\n"s,
               "8")},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Populate(dir, {{"rules.txt", c.rules}, {"version.txt", c.version}, {"in.txt", c.input}});
        const auto r = RunTool({"rules.txt", "in.txt", "out.txt"}, dir.Path().string());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(ReadFile(dir / "out.txt"), c.output) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(dir.Path() / "out.txt")) << c.name;
        }
        EXPECT_EQ(ReadFile(dir / "version.txt"), c.versionAfter) << c.name;
    }
}

TEST(HostileInput, RulesFileOfAMillionLines) {
    TempDir dir;
    std::string rules = "version.txt\n";
    for (int i = 0; i < 1000000; ++i)
        rules += (i % 3 ? "key" + std::to_string(i) + "->:v" : std::string("no arrow here")) + "\n";
    rules += "needle->:found {BuildNr}\n";
    Populate(dir, {{"rules.txt", rules}, {"version.txt", "0\n"}, {"in.txt", "a needle\nkey\n"}});
    const auto start = std::chrono::steady_clock::now();
    const auto r = RunTool({"rules.txt", "in.txt", "out.txt"}, dir.Path().string(), Unwrapped());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "out.txt"), Host("found 1\nkey\n"));
    EXPECT_LT(elapsed, std::chrono::seconds(10) * test::kSlowdown);
}

TEST(Concurrency, ManyRunsSharingEveryFile) {
    TempDir dir;
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "0\n"}, {"in.txt", "Build: 0\n"}});
    constexpr int kRuns = 64;
    const std::vector<std::string> args = {"rules.txt", "in.txt", "out.txt"};
    EXPECT_EQ(test::RunConcurrently(std::vector(kRuns, args), dir.Path().string()), 0);
    EXPECT_EQ(ReadFile(dir / "version.txt"), Saved("0\n", std::to_string(kRuns)))
        << "a number was lost";
    const std::string out = ReadFile(dir / "out.txt");
    EXPECT_TRUE(out.rfind("Build: ", 0) == 0 && out.find('\n') == out.size() - 1) << out;
    EXPECT_EQ(dir.Snapshot().size(), 4u);
}

// Each run replaces the build-number file with its output (a new file) and then saves the number
// into it; a run that waited for the lock must read the new file, not the one it opened first.
TEST(Concurrency, OutputReplacingTheBuildNumberFileLosesNoNumber) {
    TempDir dir;
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "0\n"}, {"in.txt", "\nBuild: 0\n"}});
    constexpr int kRuns = 20;
    const std::vector<std::string> args = {"rules.txt", "in.txt", "version.txt"};
    EXPECT_EQ(test::RunConcurrently(std::vector(kRuns, args), dir.Path().string()), 0);
    // The output's first line (empty) is overwritten by the number: "20\n" replaces "\nBu".
    EXPECT_EQ(ReadFile(dir / "version.txt"),
              Saved(Host("\nBuild: " + std::to_string(kRuns) + "\n"), std::to_string(kRuns)));
}

}  // namespace
}  // namespace tagsmith
