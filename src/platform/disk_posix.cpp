// POSIX: files that outlive a run that ends early, and what the device promises of them (see the
// journal primitives in os.h).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/falloc.h>
#include <sys/statfs.h>
#endif
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/file_error.h"
#include "platform/os.h"
#include "platform/posix.h"

namespace tagsmith::os {

using namespace posix;

namespace {

int Fd(Handle h) {
    return static_cast<int>(h);
}

}  // namespace

Handle OpenIfPresent(std::string_view path, std::string_view role) {
    Step("open journal", "open", role, path);
    const std::string p = CPath(path, "open", role);
    const int fd = OpenRetrying(p.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) return fd;
    // No file can be there: none of that name, or a name longer than the system takes.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return kNoHandle;
    ThrowLastOsError("open", role, path);
}

Handle CreateExclusive(std::string_view path, std::uint32_t mode, std::string_view role) {
    Step("create journal", "create", role, path);
    const std::string p = CPath(path, "create", role);
    const int fd = OpenRetrying(p.c_str(), O_RDWR | O_NOCTTY | O_CREAT | O_EXCL,
                                static_cast<mode_t>(mode & 0777));
    if (fd < 0) ThrowLastOsError("create", role, path);
    return fd;
}

bool TryLockExclusive(Handle h, std::string_view role, std::string_view path) {
    Step("try lock", "lock", role, path);
#if defined(F_OFD_SETLK)
    // The far byte, as LockedFile takes it: an OFD lock, which closing another descriptor of the
    // file does not drop.
    struct flock range = FarByte(F_WRLCK);
    int rc;
    do {
        rc = ::fcntl(Fd(h), F_OFD_SETLK, &range);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
    if (errno != EINVAL) ThrowLastOsError("lock", role, path);
#else
    int rc;
#endif
    do {
        rc = ::flock(Fd(h), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    ThrowLastOsError("lock", role, path);
}

void Sync(Handle h, std::string_view role, std::string_view path) {
    Step("sync", "write", role, path);
    int rc;
    do {
        rc = ::fsync(Fd(h));
    } while (rc != 0 && errno == EINTR);
    // A file system that keeps nothing to sync (a pipe, some FUSE ones) has nothing to lose.
    if (rc != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS)
        ThrowLastOsError("write", role, path);
}

bool Reserve(Handle h, std::uint64_t from, std::uint64_t size, std::string_view role,
             std::string_view path) {
    Step("reserve", "write", role, path);
#if defined(__linux__)
    // Every block up to size allocated, the length kept: a later write needs no room, and a run
    // that ends before it leaves the file as it was.
    int rc;
    do {
        rc = ::fallocate(Fd(h), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                         static_cast<off_t>(size - std::min(from, size)));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return false;
    ThrowLastOsError("write", role, path);
#else
    (void)h, (void)from, (void)size, (void)path;
    return false;  // posix_fallocate emulates by writing, which would cover the old bytes
#endif
}

void Remove(std::string_view path, std::string_view role) {
    Step("remove", "remove", role, path);
    const std::string p = CPath(path, "remove", role);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) ThrowLastOsError("remove", role, path);
}

void RemoveAndClose(Handle h, std::string_view path, std::string_view role) {
    Step("remove", "remove", role, path);
    const std::string p = CPath(path, "remove", role);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) ThrowLastOsError("remove", role, path);
    ::close(Fd(h));
}

bool StillNames(std::string_view path, Handle h) {
    struct stat named {
    }, open{};
    const std::string p(path);
    return ::lstat(p.c_str(), &named) == 0 && ::fstat(Fd(h), &open) == 0 &&
           IdOfStat(named) == IdOfStat(open);
}

VolumeFacts VolumeOf(Handle h, std::string_view role, std::string_view path) {
    Step("volume", "write", role, path);
    VolumeFacts facts;
    struct statvfs vfs {};
    if (::fstatvfs(Fd(h), &vfs) != 0) ThrowLastOsError("write", role, path);
    facts.freeBytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
#if defined(__linux__)
    struct statfs fs {};
    if (::fstatfs(Fd(h), &fs) == 0) {
        constexpr unsigned long kBtrfs = 0x9123683E, kZfs = 0x2FC12FC1, kBcachefs = 0xCA451A4E;
        const auto type = static_cast<unsigned long>(fs.f_type);
        facts.copyOnWrite = type == kBtrfs || type == kZfs || type == kBcachefs;
        constexpr unsigned long kMadeUp[] = {0x65735546,   // FUSE
                                             0x6969,       // NFS
                                             0x517B,       // SMB
                                             0xFF534D42,   // CIFS
                                             0xFE534D42,   // SMB2
                                             0x01021997,   // 9P
                                             0x73757245,   // Coda
                                             0x5346414F};  // AFS
        for (const unsigned long made : kMadeUp)
            if (type == made) facts.identities = false;
    }
#endif
    return facts;
}

}  // namespace tagsmith::os
