// POSIX implementation of the operating-system calls (Linux, macOS, the BSDs).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "platform/file_error.h"
#include "platform/os.h"

namespace tagsmith {

std::string OsErrorText(int error) {
    return std::strerror(error);
}

[[noreturn]] void ThrowLastOsError(std::string_view operation, std::string_view role,
                                   std::string_view path) {
    throw FileError(operation, role, path, OsErrorText(errno));
}

namespace os {

namespace {

// A path as the OS takes it. A NUL byte would silently cut the path short and name another file,
// so such a path is refused.
std::string CPath(std::string_view path, std::string_view operation, std::string_view role) {
    if (path.find('\0') != std::string_view::npos)
        throw FileError(operation, role, path, "the path contains a NUL byte");
    return std::string(path);
}

int Fd(Handle h) {
    return static_cast<int>(h);
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

FileId IdOfStat(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool SameContent(int a, const char* pathB, std::uint64_t size) {
    const int b = OpenRetrying(pathB, O_RDONLY);
    if (b < 0) return false;
    constexpr std::size_t kChunk = 1 << 16;
    std::unique_ptr<char[]> bufA(new char[kChunk]), bufB(new char[kChunk]);
    bool same = true;
    for (std::uint64_t offset = 0; same && offset < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - offset));
        const ssize_t ra = ::pread(a, bufA.get(), want, static_cast<off_t>(offset));
        const ssize_t rb = ::pread(b, bufB.get(), want, static_cast<off_t>(offset));
        if (ra <= 0 || ra != rb || std::memcmp(bufA.get(), bufB.get(), static_cast<size_t>(ra)))
            same = false;
        offset += static_cast<std::uint64_t>(ra > 0 ? ra : 0);
    }
    ::close(b);
    return same;
}

// Locks this process holds, by the file they lock. When an output file replaces a locked file
// (the output named the build-number file), the new file is locked too before it takes the name,
// and stays locked until the lock is released: a run that opens the path in between must wait
// rather than read the new file before this run has saved its number into it.
struct HeldLock {
    FileId id;
    int fd;
    std::vector<int> successors;  // descriptors holding the locks of replacing files
};
std::vector<HeldLock>& HeldLocks() {
    static std::vector<HeldLock> locks;
    return locks;
}

void CarryLockTo(int newFile, const std::string& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return;
    for (HeldLock& lock : HeldLocks()) {
        if (!(lock.id == IdOfStat(st))) continue;
        const int keep = ::fcntl(newFile, F_DUPFD_CLOEXEC, 0);  // outlives the output's close
        if (keep < 0) return;
        if (::flock(keep, LOCK_EX | LOCK_NB) != 0) {  // nobody else can see the file yet
            ::close(keep);
            return;
        }
        lock.successors.push_back(keep);
        lock.id = IdOf(keep);  // a later replacement follows this file in turn
        return;
    }
}

// A new file in dir that has no name until GiveName links it in, so that a run killed while
// writing leaves nothing behind (Linux's O_TMPFILE); -1 with errno set where there is none.
int OpenAnonymous(const std::string& dir) {
#if defined(O_TMPFILE)
    if (::access("/proc/self/fd", X_OK) == 0)
        return OpenRetrying(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
#endif
    (void)dir;
    errno = EOPNOTSUPP;
    return -1;
}

// Links an anonymous temporary file into its directory under a fresh hidden name.
void GiveName(PendingOutput& out, std::string_view role, std::string_view path) {
    const std::string fdPath = "/proc/self/fd/" + std::to_string(out.handle);
    const std::string dir = DirectoryOf(out.targetPath);
    for (unsigned attempt = 0;; ++attempt) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::string name = dir + "/.tagsmith-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(now.tv_nsec + attempt);
        if (::linkat(AT_FDCWD, fdPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            out.tempPath = name;
            out.anonymous = false;
            return;
        }
        if (errno != EEXIST || attempt == 100) ThrowLastOsError("replace", role, path);
    }
}

}  // namespace

Handle OpenForReading(std::string_view path, std::string_view role) {
    const std::string p = CPath(path, "open", role);
    const int fd = OpenRetrying(p.c_str(), O_RDONLY);
    if (fd < 0) ThrowLastOsError("open", role, path);
    return fd;
}

Handle OpenExistingForWriting(std::string_view path, std::string_view role) {
    const std::string p = CPath(path, "open", role);
    const int fd = OpenRetrying(p.c_str(), O_WRONLY | O_NOCTTY);
    if (fd < 0) ThrowLastOsError("open", role, path);
    return fd;
}

std::size_t Read(Handle h, char* buffer, std::size_t size, std::string_view role,
                 std::string_view path) {
    for (;;) {
        const ssize_t n = ::read(Fd(h), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) ThrowLastOsError("read", role, path);
    }
}

void WriteAll(Handle h, const char* data, std::size_t size, std::string_view role,
              std::string_view path) {
    while (size > 0) {
        const ssize_t n = ::write(Fd(h), data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowLastOsError("write", role, path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void Close(Handle h, std::string_view role, std::string_view path) {
    // A failed close may be the first report of a failed delayed write. EINTR leaves the state
    // of the descriptor unspecified; it is not retried, and the data is not trusted either.
    if (::close(Fd(h)) != 0) ThrowLastOsError("close", role, path);
}

void CloseQuietly(Handle h) noexcept {
    if (h != kNoHandle) ::close(Fd(h));
}

FileId IdOf(Handle h) {
    struct stat st {};
    if (::fstat(Fd(h), &st) != 0) return {};
    return IdOfStat(st);
}

std::optional<FileId> IdOfPath(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
    return IdOfStat(st);
}

std::optional<std::uint64_t> RegularFileSize(Handle h) {
    struct stat st {};
    if (::fstat(Fd(h), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

PendingOutput BeginOutput(std::string_view path, std::string_view role) {
    const std::string p = CPath(path, "create", role);
    PendingOutput out;
    out.targetPath = p;

    struct stat lst {};
    struct stat st {};
    const bool exists = ::stat(p.c_str(), &st) == 0;
    const bool isLink = ::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    const int statError = exists ? 0 : errno;

    bool direct = false;
    if (exists) {
        if (!S_ISREG(st.st_mode)) {
            direct = true;  // a FIFO, a device, a terminal: written in place, as they must be
        } else {
            // Refuse an output file the user may not write before anything is made, as opening
            // it would.
            if (::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) != 0)
                ThrowLastOsError("create", role, path);
            out.targetExists = true;
            out.targetSize = static_cast<std::uint64_t>(st.st_size);
            if (isLink) {
                // The file the link points to is replaced; the link stays.
                std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr),
                                                                 &std::free);
                if (!real) ThrowLastOsError("create", role, path);
                out.targetPath = real.get();
            }
        }
    } else if (isLink || statError != ENOENT) {
        direct = true;  // a dangling link, or a path the OS will refuse with its own reason
    }

    if (!direct) {
        int fd = OpenAnonymous(DirectoryOf(out.targetPath));
        if (fd >= 0) {
            out.anonymous = true;
        } else if (errno != EACCES && errno != EPERM && errno != EROFS) {
            std::string temp = DirectoryOf(out.targetPath) + "/.tagsmith-XXXXXX";
            std::vector<char> name(temp.begin(), temp.end());
            name.push_back('\0');
            do {
                fd = ::mkstemp(name.data());
            } while (fd < 0 && errno == EINTR);
            if (fd >= 0) {
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
                out.tempPath = name.data();
            }
        }
        if (fd >= 0) {
            out.handle = fd;
            if (out.targetExists) {
                // Owner first: a change of owner clears the set-id bits that the mode restores.
                if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
                    (void)::fchown(fd, st.st_uid, st.st_gid);
                ::fchmod(fd, st.st_mode & 07777);
            } else {
                ::fchmod(fd, 0666 & ~CurrentUmask());
            }
            return out;
        }
        // The directory allows no new file: write the target in place when possible.
        if (errno != EACCES && errno != EPERM && errno != EROFS)
            ThrowLastOsError("create", role, path);
    }

    out.targetPath = p;
    out.targetExists = false;
    const int fd = OpenRetrying(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0666);
    if (fd < 0) ThrowLastOsError("create", role, path);
    out.handle = fd;
    return out;
}

void CommitOutput(PendingOutput& out, std::string_view path, std::string_view role) {
    if (out.tempPath.empty() && !out.anonymous) {
        const Handle h = out.handle;
        out.handle = kNoHandle;
        Close(h, role, path);
        return;
    }
    struct stat st {};
    const bool identical = out.targetExists && ::fstat(Fd(out.handle), &st) == 0 &&
                           static_cast<std::uint64_t>(st.st_size) == out.targetSize &&
                           SameContent(Fd(out.handle), out.targetPath.c_str(), out.targetSize);
    if (!identical) CarryLockTo(Fd(out.handle), out.targetPath);
    if (!identical && out.anonymous) {
        try {
            GiveName(out, role, path);
        } catch (...) {
            AbortOutput(out);
            throw;
        }
    }
    const Handle h = out.handle;
    out.handle = kNoHandle;
    try {
        Close(h, role, path);
    } catch (...) {
        AbortOutput(out);
        throw;
    }
    if (identical) {
        // Leave the existing file, timestamp included, so that nothing depending on it rebuilds.
        AbortOutput(out);
        return;
    }
    if (::rename(out.tempPath.c_str(), out.targetPath.c_str()) != 0) {
        const int error = errno;
        AbortOutput(out);
        throw FileError("replace", role, path, OsErrorText(error));
    }
    out.tempPath.clear();
}

void AbortOutput(PendingOutput& out) noexcept {
    out.anonymous = false;  // an unnamed file vanishes with its last descriptor
    CloseQuietly(out.handle);
    out.handle = kNoHandle;
    if (!out.tempPath.empty()) ::unlink(out.tempPath.c_str());
    out.tempPath.clear();
}

char* AllocatePages(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
}

char* GrowPages(char* block, std::size_t oldSize, std::size_t newSize, std::size_t keep) {
#if defined(__linux__)
    (void)keep;  // the pages move as they are: nothing is copied, nothing is resident twice
    void* p = ::mremap(block, oldSize, newSize, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
#else
    char* bigger = AllocatePages(newSize);
    std::memcpy(bigger, block, keep);
    FreePages(block, oldSize);
    return bigger;
#endif
}

void FreePages(char* block, std::size_t size) noexcept {
    if (block) ::munmap(block, size);
}

Handle LockExclusive(std::string_view path, std::string_view role) {
    const std::string p = CPath(path, "open", role);
    for (;;) {
        const int fd = OpenRetrying(p.c_str(), O_RDONLY | O_NOCTTY);
        if (fd < 0) ThrowLastOsError("open", role, path);
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int error = errno;
            ::close(fd);
            throw FileError("lock", role, path, OsErrorText(error));
        }
        // The file may have been replaced while we waited (a run whose output file is the
        // build-number file renames a new file over it): lock the file the path names now.
        struct stat held {};
        struct stat now {};
        if (::fstat(fd, &held) == 0 && ::stat(p.c_str(), &now) == 0 &&
            IdOfStat(held) == IdOfStat(now)) {
            HeldLocks().push_back({IdOfStat(held), fd, {}});
            return fd;
        }
        ::close(fd);
    }
}

void ReleaseLock(Handle h) noexcept {
    auto& locks = HeldLocks();
    for (auto it = locks.begin(); it != locks.end(); ++it) {
        if (it->fd != h) continue;
        for (const int fd : it->successors) ::close(fd);
        locks.erase(it);
        break;
    }
    CloseQuietly(h);
}

}  // namespace os
}  // namespace tagsmith
