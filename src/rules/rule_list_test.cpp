#include "rules/rule_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_error.h"
#include "state/run_state.h"
#include "test_util.h"

namespace tagsmith {
namespace {

using Rules = std::vector<std::pair<std::string, std::string>>;

class ReadRulesTest : public ::testing::Test {
  protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        FreeRules();
        g_strBuildNumberFile.clear();
    }
    static Rules Listed() {
        Rules rules;
        for (const auto& r : g_Rules) rules.emplace_back(r->Pattern(), r->Line());
        return rules;
    }
    test::TempDir m_Dir;
};

TEST_F(ReadRulesTest, TakesThePathThenTheValidRules) {
    const struct {
        const char* name;
        std::string content;
        std::string path;
        Rules rules;
    } cases[] = {
        {"typical",
         "# comment\n\nversion.txt\nBuild:->:Build: {BuildNr}\n",
         "version.txt",
         {{"Build:", "Build: {BuildNr}"}}},
        {"comments and empty lines before the path", "\n#a\n\n# b->:c\nv.txt\n", "v.txt", {}},
        {"comment that looks like a rule", "v.txt\n#x->:y\na->:b\n", "v.txt", {{"a", "b"}}},
        {"path line holding an arrow", "a->:b\nc->:d\n", "a->:b", {{"c", "d"}}},
        {"path of three spaces", "   \nx->:y\n", "   ", {{"x", "y"}}},
        {"second path-like line dropped", "v.txt\nother.txt\nx->:y\n", "v.txt", {{"x", "y"}}},
        {"invalid rules dropped", "v\n->:x\nabc->:\nabc-def\nok->:1\n", "v", {{"ok", "1"}}},
        {"CR LF line ends",
         "#c\r\nv.txt\r\n\r\nB->:B {BuildNr}\r\n",
         "v.txt",
         {{"B", "B {BuildNr}"}}},
        {"no final line end", "v.txt\nx->:y", "v.txt", {{"x", "y"}}},
        // Only a CR before an LF belongs to the line end: one that ends the file is the LINE's.
        {"CR at the end of the file", "v.txt\nx->:y\r", "v.txt", {{"x", "y\r"}}},
        {"CR alone inside a line", "v.txt\nx\r->:y\rz\n", "v.txt", {{"x\r", "y\rz"}}},
        {"duplicate patterns kept in order",
         "v\nP->:first\nQ->:q\nP->:second\n",
         "v",
         {{"P", "first"}, {"Q", "q"}, {"P", "second"}}},
        {"spaces before # are no comment", "v\n #x->:y\n", "v", {{" #x", "y"}}},
        {"a UTF-8 byte-order mark at the start is dropped",
         "\xEF\xBB\xBF#c\nv.txt\nx->:y\n",
         "v.txt",
         {{"x", "y"}}},
        {"the mark elsewhere is part of its line",
         "#c\n\xEF\xBB\xBFv.txt\n",
         "\xEF\xBB\xBFv.txt",
         {}},
        {"only the path", "v.txt\n", "v.txt", {}},
        {"no path at all", "# only\n\n", "", {}},
        {"empty file", "", "", {}},
    };
    for (const auto& c : cases) {
        Reset();
        test::WriteFile(m_Dir / "rules.txt", c.content);
        ReadRules(m_Dir / "rules.txt");
        EXPECT_EQ(g_strBuildNumberFile, c.path) << c.name;
        EXPECT_EQ(Listed(), c.rules) << c.name;
    }
}

TEST_F(ReadRulesTest, MissingRulesFileIsAFileError) {
    try {
        ReadRules(m_Dir / "missing.txt");
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.Role(), "rules file");
        EXPECT_EQ(e.Operation(), "open");
    }
    EXPECT_EQ(test::CountOf(g_Rules), 0u);
}

TEST_F(ReadRulesTest, FreeRulesEmptiesTheListAndIsHarmlessWhenEmpty) {
    test::WriteFile(m_Dir / "rules.txt", "v\na->:1\nb->:2\n");
    ReadRules(m_Dir / "rules.txt");
    ASSERT_EQ(test::CountOf(g_Rules), 2u);
    FreeRules();
    EXPECT_EQ(test::CountOf(g_Rules), 0u);
    FreeRules();
    EXPECT_EQ(test::CountOf(g_Rules), 0u);
}

// The list keeps the rules it reads, with their bytes, in blocks of its own: rules of every
// length (one longer than a block, many filling several), a rule given to it beside them, and the
// whole list moved to another and back keep their PATTERNs and LINEs, in order; a list moved
// from is empty and takes new rules of its own.
TEST_F(ReadRulesTest, RulesKeepTheirTextInTheListAndWhenItMoves) {
    Rules expected;
    std::string content = "v.txt\n";
    for (int i = 0; i < 6000; ++i) {
        const std::size_t size = i == 1234 ? std::size_t{200} << 10 : std::size_t(i % 97);
        std::string line(size, static_cast<char>('a' + i % 26));
        expected.emplace_back(std::to_string(i) + "p", line + "!");
        content += expected.back().first + "->:" + expected.back().second + "\n";
        if (i % 500 == 0) content += "dropped-" + std::to_string(i) + "\n";
    }
    test::WriteFile(m_Dir / "rules.txt", content);
    ReadRules(m_Dir / "rules.txt");
    g_Rules.AddTail(std::make_unique<CRule>("given->:by hand"));
    expected.emplace_back("given", "by hand");
    EXPECT_EQ(Listed(), expected);

    CRuleList moved = std::move(g_Rules);
    EXPECT_EQ(test::CountOf(g_Rules), 0u);
    g_Rules.AddLine("own->:rule");
    EXPECT_EQ(Listed(), (Rules{{"own", "rule"}}));
    g_Rules = std::move(moved);
    EXPECT_EQ(Listed(), expected);
    // The list's own move leaves the source empty, its rules gone with their blocks.
    EXPECT_EQ(test::CountOf(moved), 0u);  // NOLINT(bugprone-use-after-move)
}

// Reading grows with the number of rules, not with its square: eight times the rules take well
// under 32 times as long, where a quadratic step would take 64 times (and a linear one, with
// the caches that the larger list outgrows, about ten). The sizes take turns, and each keeps
// its best of five tries, so that a loaded machine slows both alike.
TEST_F(ReadRulesTest, SlowReadingGrowsLinearlyWithTheRules) {
    auto write = [&](const std::string& name, int rules) {
        std::string content = "v.txt\n";
        for (int i = 0; i < rules; ++i)
            content +=
                "pattern-" + std::to_string(i) + "->:line {BuildNr} " + std::to_string(i) + "\n";
        test::WriteFile(m_Dir / name, content);
    };
    // The time of `times` reads, each timed alone (freeing the rules is not timed).
    auto secondsToRead = [&](const std::string& name, int rules, int times) {
        std::chrono::duration<double> took{0};
        for (int i = 0; i < times; ++i) {
            const auto start = std::chrono::steady_clock::now();
            ReadRules(m_Dir / name);
            took += std::chrono::steady_clock::now() - start;
            EXPECT_EQ(test::CountOf(g_Rules), static_cast<std::size_t>(rules));
            EXPECT_EQ(g_Rules[rules - 1].Pattern(), "pattern-" + std::to_string(rules - 1));
            FreeRules();
        }
        return took.count();
    };
    // The small file is read as many times as the large one holds more rules: the same work
    // where reading is linear, 8 times as much where it is quadratic. Both sides then take as
    // long, so that a busy machine (the suite runs tests side by side) slows them alike.
    constexpr int kSmall = 20000, kTimes = 8, kLarge = kTimes * kSmall;
    write("small.txt", kSmall);
    write("large.txt", kLarge);
    double small = 1e9, large = 1e9;
    for (int attempt = 0; attempt < 7; ++attempt) {
        small = std::min(small, secondsToRead("small.txt", kSmall, kTimes));
        large = std::min(large, secondsToRead("large.txt", kLarge, 1));
    }
    EXPECT_LT(large, 4 * small) << kTimes << " reads of " << kSmall << " rules: " << small
                                << " s; one of " << kLarge << " rules: " << large << " s";
}

}  // namespace
}  // namespace tagsmith
