// End-to-end: the real executable, run in a fresh directory, with every file checked afterwards.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace tagsmith {
namespace {

using Files = std::map<std::string, std::string>;
using test::RunTool;
using test::TempDir;
namespace fs = std::filesystem;

const std::string kUsage =
    "Tagsmith FileWithRules FileToRead FileToWrite [Number]\n"
    "\n"
    "FileWithRules contains rules (lines beginning with # are comments)\n"
    "first line that is not empty specifies the file where the current\n"
    "build nr is saved.\n"
    "following lines have the format 'PATTERN->:LINE'.\n"
    "FileToRead will be searched and every line with PATTERN in it\n"
    "will be replaced by LINE. Any occurance of '{BuildNr}' in LINE\n"
    "will be replaced by the current build number.\n"
    "FileToRead will not be changed directly, but all output is\n"
    "written to FileToWrite.\n";

const std::string kRules = "# stamp the build\nversion.txt\nBuild:->:Build: {BuildNr}\n";
const std::string kInput = "first\nBuild: 0\nthird\n";

Files With(Files files, const Files& changes) {
    for (const auto& [name, content] : changes) files[name] = content;
    return files;
}
Files Without(Files files, const std::string& name) {
    files.erase(name);
    return files;
}

struct Case {
    const char* name;
    Files before;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    Files after;
};

const Files kTypical = {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", kInput}};
const std::vector<std::string> kArgs = {"rules.txt", "in.txt", "out.txt"};
std::vector<std::string> ArgsWith(const std::string& number) {
    auto a = kArgs;
    a.push_back(number);
    return a;
}

std::vector<Case> Cases() {
    const Files done42 =
        With(kTypical, {{"version.txt", "42\n"}, {"out.txt", "first\nBuild: 42\nthird\n"}});
    // The number is written over the start of the old file, whose later bytes stay.
    auto stamped = [&](const std::string& n, const std::string& saved) {
        return With(kTypical,
                    {{"version.txt", saved}, {"out.txt", "first\nBuild: " + n + "\nthird\n"}});
    };
    return {
        {"no arguments", kTypical, {}, 1, kUsage, "", kTypical},
        {"one argument", kTypical, {"rules.txt"}, 1, kUsage, "", kTypical},
        {"two arguments", kTypical, {"rules.txt", "in.txt"}, 1, kUsage, "", kTypical},
        {"five arguments",
         kTypical,
         {"rules.txt", "in.txt", "out.txt", "5", "x"},
         1,
         kUsage,
         "",
         kTypical},
        {"six arguments", kTypical, {"a", "b", "c", "d", "e", "f"}, 1, kUsage, "", kTypical},
        {"typical run", kTypical, kArgs, 0, "", "", done42},
        {"Number 7", kTypical, ArgsWith("7"), 0, "", "", stamped("7", "7\n\n")},
        {"Number 0", kTypical, ArgsWith("0"), 0, "", "", stamped("0", "0\n\n")},
        {"Number without digits", kTypical, ArgsWith("abc"), 0, "", "", stamped("0", "0\n\n")},
        {"Number -1", kTypical, ArgsWith("-1"), 0, "", "", stamped("4294967295", "4294967295\n")},
        {"Number far beyond 32 bits", kTypical, ArgsWith("99999999999999999999"), 0, "", "",
         stamped("1661992959", "1661992959\n")},
        {"wrap-around at 2^32", With(kTypical, {{"version.txt", "4294967295\n"}}), kArgs, 0, "", "",
         stamped("0", "0\n94967295\n")},
        {"empty build-number file", With(kTypical, {{"version.txt", ""}}), kArgs, 0, "", "",
         stamped("1", "1\n")},
        {"first line 4294967296", With(kTypical, {{"version.txt", "4294967296\n"}}), kArgs, 0, "",
         "", stamped("1", "1\n94967296\n")},
        {"leading spaces and trailing text", With(kTypical, {{"version.txt", "  42abc\n"}}), kArgs,
         0, "", "", stamped("43", "43\n2abc\n")},
        {"shorter number keeps old bytes", With(kTypical, {{"version.txt", "1000\n"}}),
         ArgsWith("5"), 0, "", "", stamped("5", "5\n00\n")},
        {"missing build-number file, Number given", Without(kTypical, "version.txt"), ArgsWith("7"),
         2, "",
         "tagsmith: cannot open build-number file 'version.txt': No such file or directory\n",
         Without(kTypical, "version.txt")},
        {"rules file without a path line", With(kTypical, {{"rules.txt", "# nothing\n\n"}}), kArgs,
         2, "", "tagsmith: cannot open build-number file '': No such file or directory\n",
         With(kTypical, {{"rules.txt", "# nothing\n\n"}})},
        {"missing rules file",
         kTypical,
         {"nope.txt", "in.txt", "out.txt"},
         2,
         "",
         "tagsmith: cannot open rules file 'nope.txt': No such file or directory\n",
         kTypical},
        {"missing input keeps the old output",
         With(kTypical, {{"out.txt", "old\n"}}),
         {"rules.txt", "nope.txt", "out.txt"},
         2,
         "",
         "tagsmith: cannot open input file 'nope.txt': No such file or directory\n",
         With(kTypical, {{"out.txt", "old\n"}})},
        {"output naming the input",
         kTypical,
         {"rules.txt", "in.txt", "./in.txt"},
         2,
         "",
         "tagsmith: cannot create output file './in.txt': it is the same file as the input file\n",
         kTypical},
        {"output in a missing directory",
         kTypical,
         {"rules.txt", "in.txt", "no/out.txt"},
         2,
         "",
         "tagsmith: cannot create output file 'no/out.txt': No such file or directory\n",
         kTypical},
        {"output naming the build-number file",
         kTypical,
         {"rules.txt", "in.txt", "version.txt"},
         0,
         "",
         "",
         With(kTypical, {{"version.txt", "42\nst\nBuild: 42\nthird\n"}})},
        {"output naming the rules file",
         kTypical,
         {"rules.txt", "in.txt", "rules.txt"},
         0,
         "",
         "",
         With(kTypical, {{"version.txt", "42\n"}, {"rules.txt", "first\nBuild: 42\nthird\n"}})},
        {"only the path line copies lines", With(kTypical, {{"rules.txt", "version.txt"}}), kArgs,
         0, "", "",
         With(kTypical,
              {{"rules.txt", "version.txt"}, {"version.txt", "42\n"}, {"out.txt", kInput}})},
        {"CR LF input without a match loses its CRs", With(kTypical, {{"in.txt", "a\r\nb\r\n"}}),
         kArgs, 0, "", "",
         With(kTypical,
              {{"in.txt", "a\r\nb\r\n"}, {"version.txt", "42\n"}, {"out.txt", "a\nb\n"}})},
        {"empty input", With(kTypical, {{"in.txt", ""}}), kArgs, 0, "", "",
         With(kTypical, {{"in.txt", ""}, {"version.txt", "42\n"}, {"out.txt", ""}})},
        {"escape sequence in a path is shown escaped",
         kTypical,
         {"rules.txt", "in\x1b[2J.txt", "out.txt"},
         2,
         "",
         "tagsmith: cannot open input file 'in\\x1B[2J.txt': No such file or directory\n",
         kTypical},
        {"BOM in the path line", With(kTypical, {{"rules.txt", "\xEF\xBB\xBFversion.txt\n"}}),
         kArgs, 2, "",
         "tagsmith: cannot open build-number file '\\xEF\\xBB\\xBFversion.txt': No such file or "
         "directory\n",
         With(kTypical, {{"rules.txt", "\xEF\xBB\xBFversion.txt\n"}})},
        {"directory as input",
         With(kTypical, {}),
         {"rules.txt", ".", "out.txt"},
         2,
         "",
         "tagsmith: cannot read input file '.': Is a directory\n",
         kTypical},
    };
}

TEST(EndToEnd, Table) {
    for (const auto& c : Cases()) {
        TempDir dir;
        for (const auto& [name, content] : c.before) test::WriteFile(dir / name, content);
        const auto r = RunTool(c.args, dir.Path().string());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(dir.Snapshot(), c.after) << c.name;
    }
}

TEST(EndToEnd, NextRunAfterNumberContinuesFromIt) {
    TempDir dir;
    for (const auto& [name, content] : kTypical) test::WriteFile(dir / name, content);
    ASSERT_EQ(RunTool(ArgsWith("7"), dir.Path().string()).status, 0);
    ASSERT_EQ(RunTool(kArgs, dir.Path().string()).status, 0);
    EXPECT_EQ(test::ReadFile(dir / "version.txt"), "8\n\n");  // "7\n" left the old line end
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), "first\nBuild: 8\nthird\n");
}

TEST(EndToEnd, SymlinkAndHardLinkToTheInputAreRefused) {
    TempDir dir;
    for (const auto& [name, content] : kTypical) test::WriteFile(dir / name, content);
    fs::create_symlink("in.txt", dir.Path() / "soft.txt");
    fs::create_hard_link(dir.Path() / "in.txt", dir.Path() / "hard.txt");
    const auto before = dir.Snapshot();
    for (const char* out : {"soft.txt", "hard.txt"}) {
        const auto r = RunTool({"rules.txt", "in.txt", out}, dir.Path().string());
        EXPECT_EQ(r.status, 2) << out;
        EXPECT_EQ(r.err, "tagsmith: cannot create output file '" + std::string(out) +
                             "': it is the same file as the input file\n");
        EXPECT_EQ(dir.Snapshot(), before) << out;
    }
}

TEST(EndToEnd, FifoAsOutputIsWrittenInPlace) {
    TempDir dir;
    for (const auto& [name, content] : kTypical) test::WriteFile(dir / name, content);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const pid_t reader = ::fork();
    if (reader == 0) {
        const std::string got = test::ReadFile(dir / "pipe");
        ::_exit(got == "first\nBuild: 42\nthird\n" ? 0 : 1);
    }
    const auto r = RunTool({"rules.txt", "in.txt", "pipe"}, dir.Path().string());
    int status = 0;
    ::waitpid(reader, &status, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the reader saw other text";
    EXPECT_EQ(test::ReadFile(dir / "version.txt"), "42\n");
}

TEST(EndToEnd, ConcurrentRunsUseDistinctNumbers) {
    TempDir dir;
    for (const auto& [name, content] : kTypical) test::WriteFile(dir / name, content);
    test::WriteFile(dir / "version.txt", "0\n");
    constexpr int kRuns = 20;
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < kRuns; ++i)
        runs.push_back({"rules.txt", "in.txt", "out" + std::to_string(i) + ".txt"});
    EXPECT_EQ(test::RunConcurrently(runs, dir.Path().string()), 0);
    std::set<std::string> numbers;
    for (int i = 0; i < kRuns; ++i) {
        const std::string out = test::ReadFile(dir / ("out" + std::to_string(i) + ".txt"));
        const auto at = out.find("Build: ");
        ASSERT_NE(at, std::string::npos);
        numbers.insert(out.substr(at + 7, out.find('\n', at) - at - 7));
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kRuns)) << "a number was used twice";
    EXPECT_EQ(test::ReadFile(dir / "version.txt"), std::to_string(kRuns) + "\n");
    std::set<std::string> expected;
    for (int i = 1; i <= kRuns; ++i) expected.insert(std::to_string(i));
    EXPECT_EQ(numbers, expected);
}

}  // namespace
}  // namespace tagsmith
