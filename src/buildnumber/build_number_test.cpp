#include "buildnumber/build_number.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frame/run_state.h"
#include "platform/file_error.h"
#include "test_util.h"

namespace tagsmith {
namespace {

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
        {"\xEF\xBB\xBF"
         "5\n",
         0},
        {std::string("\0"
                     "5\n",
                     3),
         0},
    };
    for (const auto& c : cases) {
        test::WriteFile(g_strBuildNumberFile, c.content);
        g_dwBuildNumber = 12345;
        LoadBuildNumber();
        EXPECT_EQ(g_dwBuildNumber, c.number) << c.content;
    }
}

TEST_F(BuildNumberTest, SaveOverwritesFromTheFirstByteWithoutEmptying) {
    const struct {
        std::string before;
        std::uint32_t number;
        std::string after;
    } cases[] = {
        {"41\n", 42, "42\n"},
        {"1000\n", 5, "5\n00\n"},
        {"1000\r\n", 5, "5\n00\r\n"},
        {"", 1, "1\n"},
        {"9\nrest", 4294967295u, "4294967295\n"},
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
    EXPECT_THROW(CBuildNumberLock(), FileError);
    EXPECT_TRUE(m_Dir.Snapshot().empty());
    g_strBuildNumberFile.clear();
    try {
        LoadBuildNumber();
        FAIL();
    } catch (const FileError& e) {
        EXPECT_STREQ(e.what(), "cannot open build-number file '': No such file or directory");
    }
}

TEST_F(BuildNumberTest, LockExcludesOtherProcessesButNotThisOne) {
    test::WriteFile(g_strBuildNumberFile, "1\n");
    const CBuildNumberLock lock;
    // This process still reads and writes the file.
    LoadBuildNumber();
    g_dwBuildNumber = 2;
    SaveBuildNumber();
    // Another process cannot take the lock meanwhile.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(g_strBuildNumberFile.c_str(), O_RDONLY);
        ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the lock was free while held";
    EXPECT_EQ(test::ReadFile(g_strBuildNumberFile), "2\n");
}

}  // namespace
}  // namespace tagsmith
