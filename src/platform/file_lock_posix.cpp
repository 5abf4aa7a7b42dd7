// POSIX: the lock on a file that runs sharing it take in turn (see file_lock.h).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>

#include "platform/file_error.h"
#include "platform/file_lock.h"
#include "platform/posix.h"

namespace tagsmith {

using namespace os::posix;

namespace {

// The lock covers one byte far beyond any data, so that it never hinders reading or writing, and
// it belongs to the open file description (an OFD lock): closing another descriptor of the file
// does not drop it, and it never meets a whole-file flock(2), such as flock(1) takes around a
// build, on a local file system.
struct flock FarByte(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = std::numeric_limits<off_t>::max() - 1;
    range.l_len = 1;
    return range;
}

volatile sig_atomic_t g_bWaitedLong = 0;

extern "C" void NoteLongWait(int) {
    g_bWaitedLong = 1;
}

// Interrupts a blocking wait once, after about a second, so that the run can say whom it waits
// for; the previous handler and timer come back when the object goes.
class WaitAlarm {
  public:
    WaitAlarm() {
        g_bWaitedLong = 0;
        struct sigaction sa {};
        sa.sa_handler = NoteLongWait;  // no SA_RESTART: the wait returns with EINTR
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGALRM, &sa, &m_OldAction);
        itimerval second{};
        second.it_value.tv_sec = 1;
        ::setitimer(ITIMER_REAL, &second, &m_OldTimer);
    }
    ~WaitAlarm() {
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &m_OldAction, nullptr);
    }
    WaitAlarm(const WaitAlarm&) = delete;
    WaitAlarm& operator=(const WaitAlarm&) = delete;

  private:
    struct sigaction m_OldAction {};
    itimerval m_OldTimer{};
};

// Waits for attempt() (a blocking lock call) to succeed; 0 or its error. After about a second
// onWait is called once, and the wait goes on.
template <class Attempt>
int WaitFor(Attempt attempt, FileLock::WaitNotice onWait, std::string_view path,
            std::string_view role) {
    const WaitAlarm alarm;
    for (bool told = false;;) {
        if (attempt() == 0) return 0;
        if (errno != EINTR) return errno;
        if (g_bWaitedLong && !told) {
            told = true;
            if (onWait) onWait(path, role);
        }
    }
}

// Takes the lock on fd, waiting as long as it takes; returns 0 or the error. Where OFD locks are
// missing (macOS, old kernels), flock(2) serves: a classic fcntl lock would be dropped as soon as
// the run closes any other descriptor of the file, which the load and the save do.
int Lock(int fd, bool exclusive, FileLock::WaitNotice onWait, std::string_view path,
         std::string_view role) {
#if defined(F_OFD_SETLKW)
    const short type = exclusive ? F_WRLCK : F_RDLCK;
    struct flock range = FarByte(type);
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return 0;
    if (errno != EINVAL) {
        if (errno != EAGAIN && errno != EACCES) return errno;
        return WaitFor(
            [&] {
                range = FarByte(type);
                return ::fcntl(fd, F_OFD_SETLKW, &range);
            },
            onWait, path, role);
    }
#endif
    const int how = exclusive ? LOCK_EX : LOCK_SH;
    if (::flock(fd, how | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK) return errno;
    return WaitFor([&] { return ::flock(fd, how); }, onWait, path, role);
}

}  // namespace

FileLock::FileLock(std::string_view path, std::string_view role, WaitNotice onWait) {
    const std::string p = CPath(path, "open", role);
    for (;;) {
        // A write lock needs a descriptor open for writing. A file this user may only read gets a
        // shared lock: runs on it cannot save a number, so they need no turns among themselves.
        int fd = OpenRetrying(p.c_str(), O_RDWR | O_NOCTTY);
        const bool exclusive = fd >= 0;
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR))
            fd = OpenRetrying(p.c_str(), O_RDONLY | O_NOCTTY);
        if (fd < 0) ThrowLastOsError("open", role, path);
        struct stat held {};
        if (::fstat(fd, &held) == 0 && !S_ISREG(held.st_mode)) {
            ::close(fd);  // a device or FIFO: nothing to take turns on
            m_Id = IdOfStat(held);
            return;
        }
        if (const int error = Lock(fd, exclusive, onWait, path, role); error != 0) {
            ::close(fd);
            ThrowError(error, "lock", role, path);
        }
        // The file may have been replaced while we waited (a run whose output is this file puts a
        // new one in its place): lock the file the path names now.
        struct stat now {};
        if (::stat(p.c_str(), &now) == 0 && IdOfStat(held) == IdOfStat(now)) {
            m_hFile = fd;
            m_Id = IdOfStat(held);
            return;
        }
        ::close(fd);
    }
}

FileLock::~FileLock() {
    os::CloseQuietly(m_hFile);  // the lock ends with the last descriptor of its description
}

}  // namespace tagsmith
