// Runs at the same time, on every host: each takes its own number, and none is lost.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e.h"
#include "test_util.h"

namespace tagsmith {
namespace {

using e2e::Saved;
using test::Host;
using test::Populate;
using test::ReadFile;
using test::TempDir;

using e2e::kRules;

TEST(Concurrency, RunsWithOutputsOfTheirOwnUseDistinctNumbers) {
    TempDir dir;
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "0\n"}, {"in.txt", e2e::kInput}});
    constexpr int kRuns = 20;
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < kRuns; ++i)
        runs.push_back({"rules.txt", "in.txt", "out" + std::to_string(i) + ".txt"});
    EXPECT_EQ(test::RunConcurrently(runs, dir.Path().string()), 0);
    std::set<std::string> numbers, expected;
    for (int i = 0; i < kRuns; ++i) {
        const std::string out = ReadFile(dir / ("out" + std::to_string(i) + ".txt"));
        const auto at = out.find("Build: ");
        ASSERT_NE(at, std::string::npos);
        numbers.insert(out.substr(at + 7, out.find_first_of("\r\n", at) - at - 7));
        expected.insert(std::to_string(i + 1));
    }
    EXPECT_EQ(numbers, expected) << "a number was used twice, or skipped";
    EXPECT_EQ(ReadFile(dir / "version.txt"), Saved("0\n", std::to_string(kRuns)));
}

TEST(Concurrency, RunsSharingEveryFileLoseNoNumber) {
    TempDir dir;
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "0\n"}, {"in.txt", "Build: 0\n"}});
    constexpr int kRuns = 64;
    const std::vector<std::string> args = {"rules.txt", "in.txt", "out.txt"};
    EXPECT_EQ(test::RunConcurrently(std::vector(kRuns, args), dir.Path().string()), 0);
    EXPECT_EQ(ReadFile(dir / "version.txt"), Saved("0\n", std::to_string(kRuns)))
        << "a number was lost";
    const std::string out = ReadFile(dir / "out.txt");
    EXPECT_TRUE(out.rfind("Build: ", 0) == 0 && out.find('\n') == out.size() - 1) << out;
    EXPECT_EQ(dir.Snapshot().size(), 4u) << "a temporary file was left";
}

// Runs of several files each (--also), some of them rounds of a project that stamps two files,
// at once with runs of one file: each run's files carry one number, and no number is used twice.
TEST(Concurrency, RunsOfSeveralFilesGiveThemOneNumber) {
    TempDir dir;
    Populate(dir, {{"rules.txt", kRules},
                   {"info.txt",
                    "# the same file, named another way\n./version.txt\nBuild:->:Info {BuildNr}\n"},
                   {"version.txt", "0\n"},
                   {"in.txt", "Build: 0\n"}});
    constexpr int kRounds = 5, kProjects = 8;
    std::set<std::string> numbers;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::vector<std::string>> runs;
        for (int p = 0; p < kProjects; ++p) {
            const std::string me = std::to_string(p);
            runs.push_back({"rules.txt", "in.txt", "a" + me, "--also", "info.txt", "in.txt",
                            "b" + me, "--also", "rules.txt", "in.txt", "c" + me});
            runs.push_back({"rules.txt", "in.txt", "single" + me});
        }
        ASSERT_EQ(test::RunConcurrently(runs, dir.Path().string()), 0);
        for (int p = 0; p < kProjects; ++p) {
            const std::string me = std::to_string(p);
            const std::string a = ReadFile(dir / ("a" + me)),
                              single = ReadFile(dir / ("single" + me));
            const std::string n = a.substr(7, a.find_first_of("\r\n") - 7);
            EXPECT_EQ(ReadFile(dir / ("b" + me)), Host("Info " + n + "\n")) << "round " << round;
            EXPECT_EQ(ReadFile(dir / ("c" + me)), a) << "round " << round;
            EXPECT_TRUE(numbers.insert(n).second) << "number " << n << " used twice";
            EXPECT_TRUE(numbers.insert(single.substr(7, single.find_first_of("\r\n") - 7)).second);
        }
    }
    std::set<std::string> expected;
    for (int i = 1; i <= kRounds * kProjects * 2; ++i) expected.insert(std::to_string(i));
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(ReadFile(dir / "version.txt"), Saved("0\n", std::to_string(kRounds * kProjects * 2)));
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
