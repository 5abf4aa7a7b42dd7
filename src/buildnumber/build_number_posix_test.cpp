// The build-number lock against another process, with POSIX's flock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "buildnumber/build_number.h"
#include "frame/run_state.h"
#include "test_util.h"

namespace tagsmith {
namespace {

TEST(BuildNumberLock, ExcludesOtherProcessesButNotThisOne) {
    test::TempDir dir;
    g_strBuildNumberFile = dir / "version.txt";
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
    g_strBuildNumberFile.clear();
}

}  // namespace
}  // namespace tagsmith
