#include "buildnumber/build_number.h"

#include <gtest/gtest.h>

#include "number/number.h"
#include "platform/file_error.h"
#include "state/run_state.h"
#include "test_util.h"

namespace tagsmith {
namespace {

// The steps of a run that uses the file alone: each locks, reads or writes, and unlocks.
void LoadBuildNumber() {
    CBuildNumberFile file;
    file.Load();
}

void SaveBuildNumber() {
    CBuildNumberFile file;
    file.Save();
}

class BuildNumberTest : public ::testing::Test {
  protected:
    void SetUp() override { g_strBuildNumberFile = m_Dir / "version.txt"; }
    void TearDown() override {
        g_strBuildNumberFile.clear();
        g_dwBuildNumber = 0;
    }
    test::TempDir m_Dir;
};

TEST_F(BuildNumberTest, LoadReadsOnlyTheFirstLine) {
    const struct {
        std::string content;
        std::uint32_t number;
    } cases[] = {
        {"", 0},
        {"41\n", 41},
        {"\n99\n", 0},  // empty first line, whatever follows
        {"  42abc\n", 42},
        {"-1\n", 4294967295u},
        {"4294967296\n", 0},
        {"4294967295", 4294967295u},
        {"7\r\n8\r\n", 7},
        // A byte-order mark names the encoding the number is in.
        {"\xEF\xBB\xBF"
         "5\n",
         5},
        {"\xFF\xFE" + test::Le("41\r\n"), 41},
        {"\xFE\xFF" + test::Be("  -1\n9"), 4294967295u},
        {"\xFF\xFE" + test::Le(std::string(3000, '0') + "12\n"), 12},  // beyond the first block
        {"\xFF\xFE" + test::Le("7") + std::string("\x31\x01", 2), 7},  // U+0131 is no digit
        {"\xFE\xFF" + test::Le("41"), 0},                              // the wrong order: no digits
        {"\xFF\xFE", 0},
        {std::string("\0"
                     "5\n",
                     3),
         0},
        {std::string(5000, '0') + "12\n", 12},  // beyond the first block
    };
    for (const auto& c : cases) {
        test::WriteFile(g_strBuildNumberFile, c.content);
        g_dwBuildNumber = 12345;
        LoadBuildNumber();
        EXPECT_EQ(g_dwBuildNumber, c.number) << c.content;
    }
}

// The Number argument and the build-number file take one number rule; they part at a LF: the
// argument is read whole, the file only as far as its first line goes.
TEST_F(BuildNumberTest, TheFileStopsAtItsFirstLineWhereTheArgumentReadsOn) {
    const struct {
        std::string text;
        std::uint32_t argument, file;
    } cases[] = {
        {"\n5", 5, 0},
        {" \r\n 7", 7, 0},
        {"\n\n-1", 4294967295u, 0},
        {"\xFF\xFE" + test::Le(" \n9"), 0, 0},  // a marked file's LF too; a mark is no blank
        // Alike for the rest of the rule.
        {"5\n6", 5, 5},
        {" \t\v\f\r42x", 42, 42},
        {"+\n3", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AtoiU32(c.text), c.argument) << c.text;
        test::WriteFile(g_strBuildNumberFile, c.text);
        g_dwBuildNumber = 12345;
        LoadBuildNumber();
        EXPECT_EQ(g_dwBuildNumber, c.file) << c.text;
    }
}

TEST_F(BuildNumberTest, SaveOverwritesFromTheFirstByteWithoutEmptying) {
    const std::string end = test::Host("\n");  // the host's line end
    // The new text from the first byte, the old bytes after it.
    const auto over = [](const std::string& old, const std::string& text) {
        return text.size() >= old.size() ? text : text + old.substr(text.size());
    };
    const struct {
        std::string before;
        std::uint32_t number;
        std::string after;
    } cases[] = {
        {"41\n", 42, "42" + end},
        {"1000\n", 5, end == "\n" ? "5\n00\n" : "5\r\n0\n"},
        {"1000\r\n", 5, end == "\n" ? "5\n00\r\n" : "5\r\n0\r\n"},
        {"", 1, "1" + end},
        {"9\nrest", 4294967295u, "4294967295" + end},
        // A marked file keeps its mark and encoding, written over the old bytes as any other.
        {"\xFF\xFE" + test::Le("41\r\n"), 42,
         over("\xFF\xFE" + test::Le("41\r\n"), "\xFF\xFE" + test::Le("42" + end))},
        {"\xFF\xFE" + test::Le("1000\n"), 5,
         over("\xFF\xFE" + test::Le("1000\n"), "\xFF\xFE" + test::Le("5" + end))},
        {"\xFE\xFF" + test::Be("9\n"), 4294967295u, "\xFE\xFF" + test::Be("4294967295" + end)},
        {"\xEF\xBB\xBF"
         "41\n",
         42,
         over("\xEF\xBB\xBF"
              "41\n",
              "\xEF\xBB\xBF"
              "42" +
                  end)},
        // One that shows no number is written as an unmarked file is.
        {"\xFF\xFE" + test::Le("x\n"), 1, over("\xFF\xFE" + test::Le("x\n"), "1" + end)},
        {"\xEF\xBB\xBF", 7, over("\xEF\xBB\xBF", "7" + end)},
    };
    for (const auto& c : cases) {
        test::WriteFile(g_strBuildNumberFile, c.before);
        g_dwBuildNumber = c.number;
        SaveBuildNumber();
        EXPECT_EQ(test::ReadFile(g_strBuildNumberFile), c.after) << c.before;
        LoadBuildNumber();
        EXPECT_EQ(g_dwBuildNumber, c.number) << "reads back";
    }
}

TEST_F(BuildNumberTest, MissingFileFailsBothWaysAndIsNeverCreated) {
    EXPECT_THROW(LoadBuildNumber(), FileError);
    EXPECT_THROW(SaveBuildNumber(), FileError);
    EXPECT_THROW(CBuildNumberFile(), FileError);
    EXPECT_TRUE(m_Dir.Snapshot().empty());
    // An empty path is refused before any file is opened, with an error that carries the empty
    // path.
    g_strBuildNumberFile.clear();
    try {
        LoadBuildNumber();
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.Path(), "");
        EXPECT_EQ(e.Operation(), "open");
    }
}

}  // namespace
}  // namespace tagsmith
