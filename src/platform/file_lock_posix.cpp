// POSIX: the lock on a file that runs sharing it take in turn (see LockedFile in os.h).

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/file_error.h"
#include "platform/lock_wait.h"
#include "platform/os.h"
#include "platform/posix.h"

namespace tagsmith::os {

namespace posix {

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

}  // namespace posix

using namespace posix;

namespace {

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

// The first line of a small file of /proc, without its line end; empty when there is none.
std::string FirstLine(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    const std::string all(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    return all.substr(0, all.find('\n'));
}

// The process that holds an open file description's lock on the far byte of the file key names
// ("major:minor:inode", as the system writes it): the system says only in each descriptor's
// /proc/<pid>/fdinfo, which is read, where this user may, until it is found.
std::uint64_t OfdHolder(const std::string& key) {
    const std::string far = " " + std::to_string(FarByte(F_WRLCK).l_start) + " ";
    DIR* procs = ::opendir("/proc");
    if (!procs) return 0;
    std::uint64_t found = 0;
    while (const dirent* p = found ? nullptr : ::readdir(procs)) {
        const std::string pid = p->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(::getpid()))
            continue;
        DIR* fds = ::opendir(("/proc/" + pid + "/fdinfo").c_str());
        while (const dirent* f = fds && !found ? ::readdir(fds) : nullptr) {
            const int info = ::openat(::dirfd(fds), f->d_name, O_RDONLY | O_CLOEXEC);
            if (info < 0) continue;
            char text[4096];
            const ssize_t n = ::read(info, text, sizeof text);
            ::close(info);
            const std::string all(text, n > 0 ? static_cast<std::size_t>(n) : 0);
            const auto at = all.find(" " + key + " ");
            if (at != std::string::npos && all.compare(at + key.size() + 1, far.size(), far) == 0)
                found = std::stoull(pid);
        }
        if (fds) ::closedir(fds);
    }
    ::closedir(procs);
    return found;
}

// Who holds the lock that fd waits for: a process's record lock names its process; an open file
// description's lock is looked for in /proc.
std::optional<LockHolder> HolderOf(int fd, bool exclusive) {
    struct flock range = FarByte(exclusive ? F_WRLCK : F_RDLCK);
#if defined(F_OFD_GETLK)
    if (::fcntl(fd, F_OFD_GETLK, &range) != 0) return {};
#else
    if (::fcntl(fd, F_GETLK, &range) != 0) return {};
#endif
    if (range.l_type == F_UNLCK) return {};
    LockHolder holder;
    if (range.l_pid > 0) {
        holder.pid = static_cast<std::uint64_t>(range.l_pid);
        holder.ownedByProcess = true;
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return {};
        char key[64];
        std::snprintf(
            key, sizeof key, "%02x:%02x:%" PRIuMAX, static_cast<unsigned>(major(st.st_dev)),
            static_cast<unsigned>(minor(st.st_dev)), static_cast<std::uintmax_t>(st.st_ino));
        holder.pid = OfdHolder(key);
        if (holder.pid == 0) return {};
    }
    holder.program = FirstLine("/proc/" + std::to_string(holder.pid) + "/comm");
    return holder;
}

// Takes the lock, waiting as long as it takes; 0 or the error.
int Lock(int fd, bool exclusive, LockedFile::WaitNotice onWait, std::string_view path,
         std::string_view role) {
    return TakeWaiting([&](bool wait) { return TryLock(fd, exclusive, wait); }, EWOULDBLOCK,
                       [&](bool first) {
                           if (onWait) onWait(path, role, HolderOf(fd, exclusive), first);
                       });
}

}  // namespace

// Nothing: the locked descriptor is all a POSIX host needs.
struct LockedFile::HostPart {};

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
        struct stat opened {};
        const bool described = ::fstat(fd, &opened) == 0;
        if (described && S_ISDIR(opened.st_mode)) {
            ::close(fd);
            throw FileError("open", role, path, kIsDirectory);
        }
        if (described && !S_ISREG(opened.st_mode)) {
            // A device or FIFO: nothing to take turns on, and read where it is named.
            ::close(fd);
            m_Id = IdOfStat(opened);
            return;
        }
        try {
            Step("lock", "lock", role, path);
        } catch (...) {
            ::close(fd);
            throw;
        }
        int error;
        try {
            error = Lock(fd, exclusive, onWait, path, role);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (error != 0) {
            ::close(fd);
            ThrowError(error, "lock", role, path);
        }
        // The file may have been replaced while we waited (a run whose output is this file puts a
        // new one in its place): lock the file the path names now.
        struct stat now {};
        if (::stat(p.c_str(), &now) == 0 && IdOfStat(opened) == IdOfStat(now)) {
            m_hFile = fd;
            m_Id = IdOfStat(opened);
            m_nSize = static_cast<std::uint64_t>(now.st_size);
            m_bWritable = exclusive;
            return;
        }
        ::close(fd);
    }
}

std::uint64_t ParentProcess() {
    return static_cast<std::uint64_t>(::getppid());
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
