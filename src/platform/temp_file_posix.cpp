// POSIX: a new file beside a target that takes its name, its metadata, and the requests to end
// the run that wait while a file is being changed (see os.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/file_error.h"
#include "platform/os.h"
#include "platform/posix.h"

namespace tagsmith::os {

using namespace posix;

namespace {

// ---- Requests to end the run ------------------------------------------------------------------

// The name of this run's temporary file while it has one. The handler removes it and ends the
// run as the signal would have.
std::atomic<const char*> g_pTempName{nullptr};
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RemoveTempAndEnd(int sig) {
    if (const char* name = g_pTempName.load()) ::unlink(name);
    ::raise(sig);  // SA_RESETHAND put the default action back: it acts once the handler returns
}

void CatchEndSignals() {
    static bool caught = false;
    if (caught) return;
    caught = true;
    for (const int sig : kEndSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup
        struct sigaction sa {};
        sa.sa_handler = RemoveTempAndEnd;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        for (const int other : kEndSignals) sigaddset(&sa.sa_mask, other);
        ::sigaction(sig, &sa, nullptr);
    }
}

int g_nHolders = 0;
sigset_t g_OldMask;

// ---- Temporary files --------------------------------------------------------------------------

// A new hidden file in dir with a fresh name; -1 with errno set on failure.
int OpenNamed(const std::string& dir, std::string& name) {
    std::string pattern = dir + "/.tagsmith-XXXXXX";
    int fd;
    do {
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) name = pattern;
    return fd;
}

mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

#if __has_include(<sys/xattr.h>)
// The names of a file's extended attributes (the access ACL among them); nothing where the file
// system has none.
bool ListAttributes(int fd, std::vector<std::string>& names) {
    names.clear();
    std::string list(1024, '\0');  // most files have none, and the rest a few
    ssize_t n = ::flistxattr(fd, list.data(), list.size());
    while (n < 0 && errno == ERANGE) {
        n = ::flistxattr(fd, nullptr, 0);
        if (n < 0) return false;
        list.assign(static_cast<std::size_t>(n) + 64, '\0');
        n = ::flistxattr(fd, list.data(), list.size());
    }
    if (n < 0) return errno == ENOTSUP;
    list.resize(static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = list.find('\0', at);
        names.push_back(list.substr(at, end - at));
        at = end == std::string::npos ? list.size() : end + 1;
    }
    return true;
}

bool GetAttribute(int fd, const std::string& name, std::string& value) {
    const ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (n < 0) return false;
    value.assign(static_cast<std::size_t>(n), '\0');
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got < 0) return false;
    value.resize(static_cast<std::size_t>(got));
    return true;
}

// Makes to's extended attributes those of from: copied where they differ, removed where from
// has none (a default ACL that the directory gave the new file).
bool CopyAttributes(int from, int to) {
    std::vector<std::string> names, present;
    if (!ListAttributes(from, names) || !ListAttributes(to, present)) return false;
    const std::set<std::string> wanted(names.begin(), names.end());
    for (const std::string& name : present)
        if (!wanted.count(name) && ::fremovexattr(to, name.c_str()) != 0) return false;
    std::string value, current;
    for (const std::string& name : names) {
        if (!GetAttribute(from, name, value)) return false;
        if (GetAttribute(to, name, current) && current == value) continue;
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    return true;
}
#else
bool CopyAttributes(int, int) {
    return true;
}
#endif

#if defined(__linux__)
// Gives to the inode flags of from that a user sets with chattr(1) on a file (no dump, no atime,
// synchronous, compression, no copy on write); where the file system has no flags, there are
// none to lose. The flags that seal a file never come here: such a file is written in place.
bool CopyFlags(int from, int to) {
    constexpr int kUserFlags = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_COMPR_FL |
                               FS_NOCOMP_FL | FS_NOCOW_FL | FS_SECRM_FL | FS_UNRM_FL;
    int was = 0, now = 0;
    if (::ioctl(from, FS_IOC_GETFLAGS, &was) != 0) return errno == ENOTTY || errno == EOPNOTSUPP;
    if ((was & kUserFlags) == 0) return true;
    if (::ioctl(to, FS_IOC_GETFLAGS, &now) != 0) return false;
    const int wanted = (now & ~kUserFlags) | (was & kUserFlags);
    return wanted == now || ::ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0;
}
#else
bool CopyFlags(int, int) {
    return true;
}
#endif

}  // namespace

HeldEndRequests::HeldEndRequests() {
    if (g_nHolders++ > 0) return;
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kEndSignals) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, &g_OldMask);
}

HeldEndRequests::~HeldEndRequests() {
    if (--g_nHolders > 0) return;
    ::sigprocmask(SIG_SETMASK, &g_OldMask, nullptr);  // one that came meanwhile acts now
}

TempFile CreateTemp(std::string_view target, std::uint32_t mode, std::string_view role,
                    std::string_view path) {
    Step("create temporary", "create", role, path);
    const std::string dir = DirectoryOf(CPath(target, "create", role));
    TempFile temp;
#if defined(O_TMPFILE)
    // A test may take unnamed files away, as file systems without them do, for the named path.
    int unnamed = -1;
    if (QuietStep("create unnamed temporary"))
        unnamed = OpenRetrying(dir.c_str(), O_TMPFILE | O_RDWR, mode & 0777);
    else
        errno = EOPNOTSUPP;
    if (unnamed >= 0) {
        temp.handle = unnamed;
        return temp;
    }
    // Refusals that a named file would meet as well are said now.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        ThrowLastOsError("create", role, path);
#endif
    CatchEndSignals();
    const HeldEndRequests held;  // the name is known to the handler from the moment it exists
    const int fd = OpenNamed(dir, temp.name);
    if (fd < 0) ThrowLastOsError("create", role, path);
    temp.handle = fd;
    temp.named = true;
    g_pTempName.store(temp.name.c_str());
    return temp;
}

namespace {

// An unnamed file is named through /proc/self/fd; where that is missing (a chroot, a container
// without /proc), its text moves to a new named file instead. 0, or the error.
int NameByCopy(TempFile& temp, const std::string& dir) {
    std::string name;
    const int fd = OpenNamed(dir, name);
    if (fd < 0) return errno;
    char block[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(static_cast<int>(temp.handle), block, sizeof block, at);
        if (n < 0 && errno == EINTR) continue;
        ssize_t put = n;
        for (ssize_t done = 0; n > 0 && done < n; done += put)
            if ((put = ::pwrite(fd, block + done, static_cast<std::size_t>(n - done), at + done)) <
                0)
                break;
        if (n < 0 || put < 0) {
            const int error = errno;
            ::unlink(name.c_str());
            ::close(fd);
            return error;
        }
        if (n == 0) break;
        at += n;
    }
    ::close(static_cast<int>(temp.handle));
    temp.handle = fd;
    temp.name = std::move(name);
    temp.named = true;
    g_pTempName.store(temp.name.c_str());
    return 0;
}

}  // namespace

void Name(TempFile& temp, std::string_view target, std::string_view role, std::string_view path) {
    if (temp.named) return;
    Step("name temporary", "create", role, path);
    const std::string fdPath = "/proc/self/fd/" + std::to_string(temp.handle);
    const std::string dir = DirectoryOf(std::string(target));
    for (unsigned attempt = 0;; ++attempt) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::string name = dir + "/.tagsmith-" + std::to_string(now.tv_sec % 100000) + "-" +
                           std::to_string(now.tv_nsec + attempt);
        if (::linkat(AT_FDCWD, fdPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp.name = std::move(name);
            temp.named = true;
            g_pTempName.store(temp.name.c_str());
            return;
        }
        if (errno == ENOENT && ::access("/proc/self/fd", X_OK) != 0) {
            if (const int error = NameByCopy(temp, dir); error != 0)
                ThrowError(error, "create", role, path);
            return;
        }
        if (errno != EEXIST || attempt == 100) ThrowLastOsError("create", role, path);
    }
}

bool CopyMetadata(const TempFile& temp, Handle old, const Node&) {
    if (!QuietStep("copy metadata")) return false;
    const int fd = static_cast<int>(temp.handle);
    struct stat was {
    }, now{};
    if (::fstat(static_cast<int>(old), &was) != 0) return false;
    // Owner first: a change of owner clears the set-id bits that the mode then restores. All of
    // it comes after the last write, since a write by a user without privilege clears those bits.
    if ((was.st_uid != EffectiveUser() || was.st_gid != EffectiveGroup()) &&
        ::fchown(fd, was.st_uid, was.st_gid) != 0)
        return false;
    if (!CopyAttributes(static_cast<int>(old), fd) || !CopyFlags(static_cast<int>(old), fd))
        return false;
    auto same = [&] {
        return ::fstat(fd, &now) == 0 && now.st_uid == was.st_uid && now.st_gid == was.st_gid &&
               (now.st_mode & 07777) == (was.st_mode & 07777);
    };
    if (same()) return true;  // the usual case: the file was made with them
    // With an access ACL the mode sets the mask as the old file's group bits show it.
    return ::fchmod(fd, was.st_mode & 07777) == 0 && same();
}

void FreshMetadata(const TempFile& temp, std::string_view role, std::string_view path) {
    Step("fresh metadata", "create", role, path);
    if (!temp.named) return;  // made with the mode a new file gets
    if (::fchmod(static_cast<int>(temp.handle), 0666 & ~CurrentUmask()) != 0)
        ThrowLastOsError("create", role, path);
}

void Replace(TempFile& temp, std::string_view target, std::string_view role,
             std::string_view path) {
    Step("replace", "replace", role, path);
    const HeldEndRequests held;  // no complete temporary file may be left behind by a signal
    if (::rename(temp.name.c_str(), std::string(target).c_str()) != 0)
        ThrowLastOsError("replace", role, path);
    g_pTempName.store(nullptr);
    temp.name.clear();
    temp.named = false;
}

void Unname(TempFile& temp) noexcept {
    if (!temp.named) return;
    // The descriptor keeps the text; a name that stays is tried again by Discard.
    if (!QuietStep("unname") || ::unlink(temp.name.c_str()) != 0) return;
    g_pTempName.store(nullptr);
    temp.name.clear();
    temp.named = false;
}

void Discard(TempFile& temp) noexcept {
    if (temp.named) {
        // Before the handler forgets it, so no signal comes between.
        if (QuietStep("discard")) ::unlink(temp.name.c_str());
        g_pTempName.store(nullptr);
        temp.name.clear();
        temp.named = false;
    }
    CloseQuietly(temp.handle);
    temp.handle = kNoHandle;
}

void KeepMode(Handle h, const Node& old) noexcept {
    // A write by a user without privilege clears the set-id bits; their owner may put them back.
    struct stat now {};
    if (QuietStep("keep mode") && ::fstat(static_cast<int>(h), &now) == 0 &&
        (now.st_mode & 07777) != old.mode)
        (void)::fchmod(static_cast<int>(h), old.mode);
}

}  // namespace tagsmith::os
