// The build-number lock against other processes: a byte-range lock of its own, which a
// whole-file flock(2) (flock(1) around a build) neither takes nor waits for.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "buildnumber/build_number.h"
#include "frame/run_state.h"
#include "test_util.h"
#include "test_util_posix.h"

namespace tagsmith {
namespace {

// In a child process: whether the file's far byte can be locked for writing at once.
bool OtherProcessCanLock(const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(test::TryToolsLock(::open(path.c_str(), O_RDWR)) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class BuildNumberLockPosix : public ::testing::Test {
  protected:
    void SetUp() override {
        g_strBuildNumberFile = m_Dir / "version.txt";
        test::WriteFile(g_strBuildNumberFile, "1\n");
    }
    void TearDown() override { g_strBuildNumberFile.clear(); }
    test::TempDir m_Dir;
};

TEST_F(BuildNumberLockPosix, ExcludesOtherProcessesButNotThisOne) {
    {
        CBuildNumberFile file;
        // This process still reads and writes the file, and closing other descriptors of it
        // keeps the lock.
        file.Load();
        EXPECT_EQ(g_dwBuildNumber, 1u);
        g_dwBuildNumber = 2;
        file.Save();
        EXPECT_FALSE(OtherProcessCanLock(g_strBuildNumberFile)) << "the lock was free while held";
        EXPECT_EQ(test::ReadFile(g_strBuildNumberFile), "2\n");
    }
    EXPECT_TRUE(OtherProcessCanLock(g_strBuildNumberFile)) << "the lock outlived its holder";
}

TEST_F(BuildNumberLockPosix, WholeFileFlockDoesNotMeetIt) {
    const int outer = ::open(g_strBuildNumberFile.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(outer, LOCK_EX), 0);
    const CBuildNumberFile file;  // would wait forever if it were a flock too
    EXPECT_TRUE(file.Locked().Id().has_value());
    ::close(outer);
}

}  // namespace
}  // namespace tagsmith
