// The build-number lock against other processes: a byte-range lock of its own, which a
// whole-file flock(2) (flock(1) around a build) neither takes nor waits for.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <string_view>

#include "buildnumber/build_number.h"
#include "platform/os.h"
#include "state/run_state.h"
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

// Other programs' record locks on the file's data (lockf, a byte range at the start) never delay a
// run; another process's read lock on the tool's own byte does, and the run says so.
TEST(BuildNumberLockOthers, SlowLocksOnTheDataNeverDelayARunButOneOnItsByteDoes) {
    const std::string notice =
        "tagsmith: waiting for another run to release the build-number file 'version.txt'";
    const struct {
        const char* name;
        short type;
        off_t start, length;  // length 0 with start -1: lockf over the first 100 bytes
        std::string err;
    } cases[] = {
        {"lockf over the data", F_WRLCK, -1, 0, ""},
        {"a write lock on the first bytes", F_WRLCK, 0, 10, ""},
        {"a read lock on the tool's byte", F_RDLCK, std::numeric_limits<off_t>::max() - 1, 1,
         notice},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::Populate(dir, {{"rules.txt", "version.txt\nBuild:->:Build: {BuildNr}\n"},
                             {"version.txt", "41\n"},
                             {"in.txt", "Build: 0\n"}});
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            const int fd = ::open((dir / "version.txt").c_str(), O_RDWR);
            struct flock range {};
            range.l_type = c.type;
            range.l_whence = SEEK_SET;
            range.l_start = c.start;
            range.l_len = c.length;
            const bool locked =
                c.start < 0 ? ::lockf(fd, F_LOCK, 100) == 0 : ::fcntl(fd, F_SETLK, &range) == 0;
            if (::write(ready[1], locked ? "y" : "n", 1) != 1) ::_exit(1);
            ::usleep(1300 * 1000);
            ::_exit(0);
        }
        char answer = 0;
        ASSERT_EQ(::read(ready[0], &answer, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        ASSERT_EQ(answer, 'y') << c.name;
        const auto r = test::RunTool({"rules.txt", "in.txt", "out.txt"}, dir.Path().string());
        test::Wait(holder);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        // The notice names the holder, the forked child.
        EXPECT_EQ(r.err, c.err.empty() ? "" : c.err + test::HeldBy(holder) + "\n") << c.name;
        EXPECT_EQ(test::ReadFile(dir / "version.txt"), "42\n") << c.name;
    }
}

}  // namespace
}  // namespace tagsmith
