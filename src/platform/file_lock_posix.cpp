// POSIX: the lock on a file that runs sharing it take in turn (see LockedFile in os.h).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/file_error.h"
#include "platform/lock_wait.h"
#include "platform/os.h"
#include "platform/posix.h"

namespace tagsmith::os {

using namespace posix;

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

// One attempt at the lock: 0, EWOULDBLOCK while another run holds it, or the error. Where OFD
// locks are missing (macOS, old kernels), flock(2) serves: a classic fcntl lock would be dropped
// as soon as the run closed any other descriptor of the file.
int TryLock(int fd, bool exclusive, bool wait) {
#if defined(F_OFD_SETLKW)
    struct flock range = FarByte(exclusive ? F_WRLCK : F_RDLCK);
    int rc;
    do {
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    if (errno == EAGAIN || errno == EACCES) return EWOULDBLOCK;
    if (errno != EINVAL) return errno;
#else
    int rc;
#endif
    do {
        rc = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// Takes the lock, waiting as long as it takes; 0 or the error.
int Lock(int fd, bool exclusive, LockedFile::WaitNotice onWait, std::string_view path,
         std::string_view role) {
    return TakeWaiting([&](bool wait) { return TryLock(fd, exclusive, wait); }, EWOULDBLOCK,
                       [&] {
                           if (onWait) onWait(path, role);
                       });
}

}  // namespace

LockedFile::LockedFile(std::string_view path, std::string_view role, WaitNotice onWait) {
    const std::string p = CPath(path, "open", role);
    for (;;) {
        Step("open", "open", role, path);
        // A write lock needs a descriptor open for writing. A file this user may only read gets a
        // shared lock: runs on it cannot save a number, so they need no turns among themselves.
        int fd = OpenRetrying(p.c_str(), O_RDWR | O_NOCTTY);
        const bool exclusive = fd >= 0;
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR || errno == EPERM))
            fd = OpenRetrying(p.c_str(), O_RDONLY | O_NOCTTY);
        if (fd < 0) ThrowLastOsError("open", role, path);
        struct stat held {};
        const bool described = ::fstat(fd, &held) == 0;
        if (described && S_ISDIR(held.st_mode)) {
            ::close(fd);
            throw FileError("open", role, path, kIsDirectory);
        }
        if (described && !S_ISREG(held.st_mode)) {
            // A device or FIFO: nothing to take turns on, and read where it is named.
            ::close(fd);
            m_Id = IdOfStat(held);
            return;
        }
        try {
            Step("lock", "lock", role, path);
        } catch (...) {
            ::close(fd);
            throw;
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
            m_nSize = static_cast<std::uint64_t>(now.st_size);
            m_bWritable = exclusive;
            return;
        }
        ::close(fd);
    }
}

LockedFile::~LockedFile() {
    CloseQuietly(m_hFile);  // the lock ends with the last descriptor of its description
}

Handle LockedFile::Writer() const {
    return m_bWritable ? m_hFile : kNoHandle;  // the locked descriptor writes, as the lock needs
}

bool LockedFile::PinsName() const {
    return false;  // a file open here may still be replaced by name
}

}  // namespace tagsmith::os
