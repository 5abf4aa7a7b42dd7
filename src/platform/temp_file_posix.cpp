// POSIX: a new file beside a target that takes its name, and its metadata (see os.h).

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

#include <cerrno>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/file_error.h"
#include "platform/os.h"
#include "platform/posix.h"
#include "platform/signals.h"

namespace tagsmith::os {

using namespace posix;

namespace {

// ---- Temporary files --------------------------------------------------------------------------

// The name a temporary file beside target takes when it can: the next run for the same target
// finds it by that name, where a run that ended early left it.
std::string NameFor(const std::string& target) {
    const auto slash = target.rfind('/');
    const std::string dir = DirectoryOf(target);
    return dir + "/.tagsmith-new-" + target.substr(slash == std::string::npos ? 0 : slash + 1);
}

// A temporary file keeps the lock on its far byte from the moment it has a name until it goes, so
// that a later run can tell one whose run has ended. -1 with errno set, or 0.
int LockAsLive(int fd, std::string_view role, std::string_view path) {
    try {
        if (TryLockExclusive(fd, role, path)) return 0;
        errno = EAGAIN;
    } catch (const FileError&) {
        errno = EIO;
    }
    return -1;
}

// Removes the file at name if no live run holds it: a temporary file whose run ended before it
// took its target's name. True when the name is free now.
bool RemoveIfLeftOver(const std::string& name, std::string_view role, std::string_view path) {
    const int fd = OpenRetrying(name.c_str(), O_RDWR | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT;
    bool free = false;
    try {
        // Only the file it locked: a run that made one of the name meanwhile locks it a moment
        // after, and keeps it.
        free =
            TryLockExclusive(fd, role, path) && StillNames(name, fd) && ::unlink(name.c_str()) == 0;
    } catch (const FileError&) {
    }
    ::close(fd);
    return free;
}

// A new hidden file beside target, by the name NameFor gives or, where a live run has that, a
// fresh one; -1 with errno set on failure.
int OpenNamed(const std::string& target, std::string& name, std::string_view role,
              std::string_view path) {
    std::string mine = NameFor(target);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = OpenRetrying(mine.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, 0600);
        if (fd >= 0) {
            // Another run that took it for a left-over one before the lock came has removed it:
            // try again.
            if (LockAsLive(fd, role, path) == 0 && StillNames(mine, fd)) {
                name = std::move(mine);
                return fd;
            }
            ::close(fd);
            continue;
        }
        if (errno != EEXIST || !RemoveIfLeftOver(mine, role, path)) break;
    }
    std::string pattern = DirectoryOf(target) + "/.tagsmith-XXXXXX";
    int fd;
    do {
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && LockAsLive(fd, role, path) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        ::close(fd);
        errno = error;
        return -1;
    }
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

#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
// The inode flags a user sets with chattr(1) on a file, as far as they make it behave otherwise:
// a new file takes them over, and loses any that its directory gave it and the old file lacked.
// Append-only and immutable files never get here: they go in place or are refused.
constexpr int kUserFlags = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_COMPR_FL | FS_NOCOMP_FL |
                           FS_NOCOW_FL | FS_SECRM_FL | FS_UNRM_FL | FS_JOURNAL_DATA_FL |
                           FS_NOTAIL_FL | FS_PROJINHERIT_FL;

bool GetFlags(int fd, int& flags) {
    flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
}

// False where a flag of the old file cannot be given to the new one (no access to set it, a file
// system that lacks it, one that takes it only on an empty file).
bool CopyInodeFlags(int from, int to) {
    int old = 0, now = 0;
    if (!GetFlags(from, old)) old = 0;  // a file system without flags: nothing to carry
    const int wanted = old & kUserFlags;
    // An old file without flags: the usual case, which needs no look at the new one (whose
    // directory could only give it flags the old file's directory, the same, gave it too).
    if (wanted == 0) return true;
    if (!GetFlags(to, now)) return false;
    if ((now & kUserFlags) == wanted) return true;
    int next = (now & ~kUserFlags) | wanted;
    return ::ioctl(to, FS_IOC_SETFLAGS, &next) == 0 && GetFlags(to, now) &&
           (now & kUserFlags) == wanted;
}
#else
bool CopyInodeFlags(int, int) {
    return true;
}
#endif

}  // namespace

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
    CatchEndRequests();
    // The name is known to the handler from the moment it exists.
    const DeferredEndRequests deferred;
    const int fd = OpenNamed(CPath(target, "create", role), temp.name, role, path);
    if (fd < 0) ThrowLastOsError("create", role, path);
    temp.handle = fd;
    temp.named = true;
    RemoveOnEnd(temp.name.c_str());
    return temp;
}

namespace {

// An unnamed file is named through /proc/self/fd; where that is missing (a chroot, a container
// without /proc), its text moves to a new named file instead. 0, or the error.
int NameByCopy(TempFile& temp, const std::string& target, std::string_view role,
               std::string_view path) {
    std::string name;
    const int fd = OpenNamed(target, name, role, path);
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
    RemoveOnEnd(temp.name.c_str());
    return 0;
}

}  // namespace

// Gives the unnamed file h the name `name` beside it; 0, or the error.
int LinkAs(Handle h, const std::string& name) {
    const std::string fdPath = "/proc/self/fd/" + std::to_string(h);
    return ::linkat(AT_FDCWD, fdPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0
               ? 0
               : errno;
}

void GiveName(TempFile& temp, std::string_view target, std::string_view role,
              std::string_view path) {
    if (temp.named) return;
    Step("name temporary", "create", role, path);
    const std::string to(target);
    const std::string dir = DirectoryOf(to);
    // Locked as live before it has a name, so that no later run takes it for one left over.
    if (LockAsLive(static_cast<int>(temp.handle), role, path) != 0)
        ThrowLastOsError("create", role, path);
    std::string mine = NameFor(to);
    int error = LinkAs(temp.handle, mine);
    if (error == EEXIST && RemoveIfLeftOver(mine, role, path)) error = LinkAs(temp.handle, mine);
    if (error == ENAMETOOLONG) error = EEXIST;  // a shorter name of the usual kind may fit
    for (unsigned attempt = 0; error == EEXIST && attempt <= 100; ++attempt) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        mine = dir + "/.tagsmith-" + std::to_string(now.tv_sec % 100000) + "-" +
               std::to_string(now.tv_nsec + attempt);
        error = LinkAs(temp.handle, mine);
    }
    if (error == 0) {
        temp.name = std::move(mine);
        temp.named = true;
        RemoveOnEnd(temp.name.c_str());
        return;
    }
    if (error == ENOENT && ::access("/proc/self/fd", X_OK) != 0) {
        if (const int copied = NameByCopy(temp, to, role, path); copied != 0)
            ThrowError(copied, "create", role, path);
        return;
    }
    ThrowError(error, "create", role, path);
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
    if (!CopyAttributes(static_cast<int>(old), fd) || !CopyInodeFlags(static_cast<int>(old), fd))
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
    // No complete temporary file may be left behind by a signal.
    const DeferredEndRequests deferred;
    if (::rename(temp.name.c_str(), std::string(target).c_str()) != 0)
        ThrowLastOsError("replace", role, path);
    ForgetOnEnd(temp.name.c_str());
    temp.name.clear();
    temp.named = false;
}

void DropName(TempFile& temp) noexcept {
    if (!temp.named) return;
    // The descriptor keeps the text; a name that stays is tried again by Discard.
    if (!QuietStep("unname") || ::unlink(temp.name.c_str()) != 0) return;
    ForgetOnEnd(temp.name.c_str());
    temp.name.clear();
    temp.named = false;
}

void Discard(TempFile& temp) noexcept {
    if (temp.named) {
        // Before the handler forgets it, so no signal comes between.
        if (QuietStep("discard")) ::unlink(temp.name.c_str());
        ForgetOnEnd(temp.name.c_str());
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
