// POSIX implementation of the operating-system calls (Linux, macOS, the BSDs).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/file_error.h"
#include "platform/os.h"
#include "platform/posix.h"

namespace tagsmith {
namespace os {

std::string ErrorText(int error) {
    return std::strerror(error);
}

namespace posix {

[[noreturn]] void ThrowLastOsError(std::string_view operation, std::string_view role,
                                   std::string_view path) {
    throw FileError(operation, role, path, ErrorText(errno));
}

std::string CPath(std::string_view path, std::string_view operation, std::string_view role) {
    if (path.find('\0') != std::string_view::npos)
        throw FileError(operation, role, path, "the path contains a NUL byte");
    return std::string(path);
}

int OpenRetrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

FileId IdOfStat(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

[[noreturn]] void ThrowError(int error, std::string_view operation, std::string_view role,
                             std::string_view path) {
    throw FileError(operation, role, path, ErrorText(error));
}

void WriteAllAt(int fd, const char* data, std::size_t size, std::uint64_t offset,
                std::string_view role, std::string_view path) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowLastOsError("write", role, path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

}  // namespace posix

using namespace posix;

namespace {

int Fd(Handle h) {
    return static_cast<int>(h);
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

FileFacts Describe(Handle h) {
    struct stat st {};
    if (::fstat(Fd(h), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) return {IdOfStat(st), std::nullopt};
    return {IdOfStat(st), static_cast<std::uint64_t>(st.st_size)};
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

}  // namespace os
}  // namespace tagsmith
