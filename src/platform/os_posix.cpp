// POSIX implementation of the host primitives (Linux, macOS, the BSDs).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/fault.h"
#include "platform/file_error.h"
#include "platform/os.h"
#include "platform/posix.h"

namespace tagsmith {
namespace os {

// The text is copied into the returned string at once, since a later strerror call may overwrite
// its buffer.
std::string ErrorText(int error) {
    return std::strerror(error);
}

namespace posix {

// Sorts errno values by what a caller can do about them. The split matters to OpenForUpdate, which
// tries again without read access on kRefused and passes every other kind on.
FileError::Kind KindOf(int error) {
    switch (error) {
        case ENOSPC:
#if defined(EDQUOT)
        // A used-up quota counts as a full disk: either way the write finds no room.
        case EDQUOT:
#endif
            return FileError::Kind::kNoSpace;
        case EXDEV:
        case EBUSY:
        case EPERM:
        case EACCES:
            return FileError::Kind::kRefused;
        case ETXTBSY:
            return FileError::Kind::kInUse;
        case ENOENT:
        case ENOTDIR:
            return FileError::Kind::kNotFound;
        default:
            return FileError::Kind::kOther;
    }
}

[[noreturn]] void ThrowError(int error, std::string_view operation, std::string_view role,
                             std::string_view path) {
    throw FileError(operation, role, path, ErrorText(error), KindOf(error));
}

// Reads errno on entry, so call it straight after the failed call, with nothing between that could
// set errno.
[[noreturn]] void ThrowLastOsError(std::string_view operation, std::string_view role,
                                   std::string_view path) {
    ThrowError(errno, operation, role, path);
}

fault::Effect Step(const char* step, std::string_view operation, std::string_view role,
                   std::string_view path) {
    // The errors each effect stands for, in the order of fault::Effect.
    static constexpr int kErrors[] = {0, ENOSPC, EIO, EACCES, EBUSY, ETXTBSY, EXDEV};
    const fault::Effect effect = fault::Next(step);
    switch (effect) {
        case fault::Effect::kNone:
        case fault::Effect::kInterrupted:
        case fault::Effect::kShort:
            return effect;
        case fault::Effect::kOutOfMemory:
            throw std::bad_alloc();
        case fault::Effect::kEndOfRun:
            ::_exit(137);  // as a kill ends it: no cleanup
        default:
            ThrowError(kErrors[static_cast<int>(effect)], operation, role, path);
    }
}

bool QuietStep(const char* step) noexcept {
    const fault::Effect effect = fault::Next(step);
    if (effect == fault::Effect::kEndOfRun) ::_exit(137);
    return effect == fault::Effect::kNone || effect == fault::Effect::kShort;
}

// Asked once and kept for the life of the process; a later change of the effective user goes
// unnoticed.
uid_t EffectiveUser() {
    static const uid_t user = ::geteuid();
    return user;
}

gid_t EffectiveGroup() {
    static const gid_t group = ::getegid();
    return group;
}

std::string CPath(std::string_view path, std::string_view operation, std::string_view role) {
    // The system calls read the path as a C string and would stop at the NUL, naming another file.
    if (path.find('\0') != std::string_view::npos)
        throw FileError(operation, role, path, "the path contains a NUL byte");
    return std::string(path);
}

// Adds O_CLOEXEC to whatever flags are given. Inherited in path_posix.cpp takes a writable
// descriptor without that flag for one the caller passed in, so an open that skipped it would be
// mistaken for such a one. On failure errno is left for the caller to read.
int OpenRetrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Device and inode together identify a file; an inode number alone repeats across file systems.
FileId IdOfStat(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::int64_t ModifiedOf(const struct stat& st) {
#if defined(__APPLE__)
    const struct timespec& t = st.st_mtimespec;
#else
    const struct timespec& t = st.st_mtim;
#endif
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Works on the text alone and asks the file system nothing: "a/b.txt" gives "a", "b.txt" gives "."
// and "/b.txt" gives "/".
std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace posix

using namespace posix;

namespace {

int Fd(Handle h) {
    return static_cast<int>(h);
}

int OpenChecked(const char* step, std::string_view path, int flags, std::string_view operation,
                std::string_view role, mode_t mode = 0) {
    Step(step, operation, role, path);
    const std::string p = CPath(path, operation, role);
    const int fd = OpenRetrying(p.c_str(), flags, mode);
    if (fd < 0 && errno == EISDIR) throw FileError(operation, role, path, kIsDirectory);
    if (fd < 0) ThrowLastOsError(operation, role, path);
    return fd;
}

}  // namespace

Handle OpenForReading(std::string_view path, std::string_view role) {
    FileFacts unused;
    return OpenForReading(path, role, unused);
}

Handle OpenShared(std::string_view path, std::string_view role) {
    // O_NOCTTY keeps a terminal named as the path from becoming the controlling terminal of the
    // process.
    return OpenChecked("open", path, O_RDONLY | O_NOCTTY, "open", role);
}

Handle OpenExistingForWriting(std::string_view path, std::string_view role) {
    return OpenChecked("open", path, O_WRONLY | O_NOCTTY, "open", role);
}

// Opens an existing file without creating or emptying it. Read and write access is tried first; a
// file with mode 0222, say, refuses that to an ordinary user with EACCES, which KindOf turns into
// kRefused, and the second open asks for writing only. Then readable is false and the handle must
// not be read.
Handle OpenForUpdate(std::string_view path, std::string_view role, bool& readable) {
    readable = true;
    try {
        return OpenChecked("open", path, O_RDWR | O_NOCTTY, "create", role);
    } catch (const FileError& e) {
        if (e.GetKind() != FileError::Kind::kRefused) throw;
    }
    readable = false;
    return OpenChecked("open", path, O_WRONLY | O_NOCTTY, "create", role);
}

Handle CreateNew(std::string_view path, std::string_view role) {
    // O_EXCL makes the open fail if the name exists, even as a dangling link, so no other file is
    // overwritten. The umask still takes its bits from 0666.
    return OpenChecked("open", path, O_RDWR | O_NOCTTY | O_CREAT | O_EXCL, "create", role, 0666);
}

Handle OpenStream(std::string_view path, std::string_view role) {
    return OpenChecked("open", path, O_WRONLY | O_NOCTTY | O_CREAT | O_TRUNC, "create", role, 0666);
}

std::size_t Read(Handle h, char* buffer, std::size_t size, std::string_view role,
                 std::string_view path) {
    fault::Acted acted(Step("read", "read", role, path));
    for (;;) {
        const ssize_t n = acted.Interrupted() ? -1 : ::read(Fd(h), buffer, acted.Size(size));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) ThrowLastOsError("read", role, path);
    }
}

void WriteAll(Handle h, const char* data, std::size_t size, std::string_view role,
              std::string_view path) {
    fault::Acted acted(Step("write", "write", role, path));
    while (size > 0) {
        const ssize_t n = acted.Interrupted() ? -1 : ::write(Fd(h), data, acted.Size(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowLastOsError("write", role, path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::size_t ReadAt(Handle h, char* buffer, std::size_t size, std::uint64_t offset,
                   std::string_view role, std::string_view path) {
    fault::Acted acted(Step("read at", "read", role, path));
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = acted.Interrupted() ? -1
                                              : ::pread(Fd(h), buffer + got, acted.Size(size - got),
                                                        static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowLastOsError("read", role, path);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void WriteAt(Handle h, const char* data, std::size_t size, std::uint64_t offset,
             std::string_view role, std::string_view path) {
    fault::Acted acted(Step("write at", "write", role, path));
    while (size > 0) {
        ssize_t n = acted.Interrupted()
                        ? -1
                        : ::pwrite(Fd(h), data, acted.Size(size), static_cast<off_t>(offset));
        // Some files (in /proc, say) take no positioned write; a sequential one says why.
        if (n < 0 && errno == ESPIPE && ::lseek(Fd(h), static_cast<off_t>(offset), SEEK_SET) >= 0)
            n = ::write(Fd(h), data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowLastOsError("write", role, path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

std::uint64_t SizeOf(Handle h, std::string_view role, std::string_view path) {
    Step("size of", "read", role, path);
    struct stat st {};
    if (::fstat(Fd(h), &st) != 0) ThrowLastOsError("read", role, path);
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// ftruncate under the given fault step, retried when a signal interrupts it.
void Truncate(Handle h, std::uint64_t size, const char* step, std::string_view role,
              std::string_view path) {
    fault::Acted acted(Step(step, "write", role, path));
    int rc;
    do {
        rc = acted.Interrupted() ? -1 : ::ftruncate(Fd(h), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) ThrowLastOsError("write", role, path);
}

}  // namespace

void SetLength(Handle h, std::uint64_t size, std::string_view role, std::string_view path) {
    Truncate(h, size, "set length", role, path);
}

void CutTo(Handle h, std::uint64_t size, std::string_view role, std::string_view path) {
    Truncate(h, size, "cut", role, path);
    if (::lseek(Fd(h), static_cast<off_t>(size), SEEK_SET) < 0)
        ThrowLastOsError("write", role, path);
}

void Close(Handle h, std::string_view role, std::string_view path) {
    // A failed close may be the first report of a failed delayed write. EINTR leaves the state
    // of the descriptor unspecified; it is not retried, and the data is not trusted either. The
    // descriptor is gone either way, also when a test makes the close fail.
    int rc = ::close(Fd(h));
    int error = errno;
    if (Step("close", "close", role, path) == fault::Effect::kInterrupted) rc = -1, error = EINTR;
    if (rc != 0) ThrowError(error, "close", role, path);
}

void CloseQuietly(Handle h) noexcept {
    if (h != kNoHandle) ::close(Fd(h));
}

namespace {

FileFacts FactsOf(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return {IdOfStat(st), std::nullopt, ModifiedOf(st)};
    return {IdOfStat(st), static_cast<std::uint64_t>(st.st_size), ModifiedOf(st)};
}

}  // namespace

FileFacts Describe(Handle h) {
    struct stat st {};
    if (!QuietStep("describe") || ::fstat(Fd(h), &st) != 0) return {};
    return FactsOf(st);
}

Handle OpenForReading(std::string_view path, std::string_view role, FileFacts& facts) {
    const int fd = OpenChecked("open", path, O_RDONLY, "open", role);
    // A directory opens for reading here but not on Windows: refused alike on both.
    struct stat st {};
    const bool described = ::fstat(fd, &st) == 0;
    if (described && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw FileError("open", role, path, kIsDirectory);
    }
    // The step Describe would ask, in its place, so that a run meets its steps as before.
    const bool told = QuietStep("describe");
    facts = told && described ? FactsOf(st) : FileFacts{};
    return fd;
}

namespace {
#ifdef MAP_POPULATE
// A buffer is mapped when it is about to be filled: its pages taken in one call cost less than a
// fault each.
constexpr int kPopulate = MAP_POPULATE;
#else
constexpr int kPopulate = 0;
#endif

// A buffer this large holds a long line, read and scanned end to end: on huge pages it takes a
// fault per 2 MiB instead of one per page, and its scans miss the TLB far less (measured 0.8x
// the time to /dev/null on 10 MiB lines).
void AdviseHugePages([[maybe_unused]] void* block, [[maybe_unused]] std::size_t size) {
#ifdef MADV_HUGEPAGE
    // The result is ignored because this is only advice: if it is turned down, the block works
    // with ordinary pages.
    if (size >= (std::size_t{2} << 20)) ::madvise(block, size, MADV_HUGEPAGE);
#endif
}
}  // namespace

char* AllocatePages(std::size_t size) {
    Step("allocate pages", "read", "memory", "");
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | kPopulate,
                     -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    AdviseHugePages(p, size);
    return static_cast<char*>(p);
}

char* GrowPages(char* block, std::size_t oldSize, std::size_t newSize, std::size_t keep) {
#if defined(__linux__)
    Step("allocate pages", "read", "memory", "");
    (void)keep;  // the pages move as they are: nothing is copied, nothing is resident twice
    void* p = ::mremap(block, oldSize, newSize, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    AdviseHugePages(p, newSize);
    return static_cast<char*>(p);
#else
    char* bigger = AllocatePages(newSize);
    std::memcpy(bigger, block, keep);
    FreePages(block, oldSize);
    return bigger;
#endif
}

// Needs the size the block was last given, since munmap releases exactly the range it is told.
// Null is accepted.
void FreePages(char* block, std::size_t size) noexcept {
    if (block) ::munmap(block, size);
}

}  // namespace os
}  // namespace tagsmith
