// Windows implementation of the operating-system calls. Paths arrive as WTF-8 (see wtf8.h) and
// go to the wide-character API, so that every file name works whatever the code page.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/file_error.h"
#include "platform/os.h"
#include "platform/wtf8.h"

namespace tagsmith {

namespace {

std::string SystemText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0 || !text) return "error " + std::to_string(error);
    std::u16string wide(reinterpret_cast<const char16_t*>(text), n);
    ::LocalFree(text);
    while (!wide.empty() && (wide.back() == u'\r' || wide.back() == u'\n' || wide.back() == u' '))
        wide.pop_back();
    return Utf16ToWtf8(wide);
}

}  // namespace

std::string OsErrorText(int error) {
    return SystemText(static_cast<DWORD>(error));
}

[[noreturn]] void ThrowLastOsError(std::string_view operation, std::string_view role,
                                   std::string_view path) {
    throw FileError(operation, role, path, SystemText(::GetLastError()));
}

namespace os {

namespace {

[[noreturn]] void ThrowOsError(DWORD error, std::string_view operation, std::string_view role,
                               std::string_view path) {
    throw FileError(operation, role, path, SystemText(error));
}

// A path as the wide API takes it. A NUL would silently cut the path short and name another
// file, so such a path is refused; so is one that is not WTF-8, which no argument can be.
std::wstring WidePath(std::string_view path, std::string_view operation, std::string_view role) {
    if (path.find('\0') != std::string_view::npos)
        throw FileError(operation, role, path, "the path contains a NUL byte");
    const auto wide = Wtf8ToUtf16(path);
    if (!wide) throw FileError(operation, role, path, "the path is not valid Unicode");
    return std::wstring(wide->begin(), wide->end());
}

HANDLE H(Handle h) {
    return reinterpret_cast<HANDLE>(h);
}

Handle FromHandle(HANDLE h) {
    return reinterpret_cast<Handle>(h);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Virus scanners, indexers and a parallel build's other runs hold files for moments at a time;
// a sharing violation is retried for about two seconds before it counts.
constexpr int kRetries = 40;
constexpr DWORD kRetryMillis = 50;

bool Transient(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

HANDLE Open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
            DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    for (int attempt = 0;; ++attempt) {
        const HANDLE h =
            ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        const DWORD error = ::GetLastError();
        if (!Transient(error) || attempt == kRetries) {
            ::SetLastError(error);
            return h;
        }
        ::Sleep(kRetryMillis);
    }
}

FileId IdOfInfo(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<FileId> IdOfWidePath(const std::wstring& path) {
    // Asking for no access at all neither needs nor disturbs anybody's share mode.
    const HANDLE h = ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return IdOfInfo(info);
}

// The build-number file locks this process holds. The lock's handle lets every opening share
// the file, since LockFileEx needs a handle with access to the data; this process's own openings
// of a locked file share it in turn, while any other program's exclusive opening is refused.
struct HeldLock {
    FileId id;
    HANDLE handle;
};
std::vector<HeldLock>& HeldLocks() {
    static std::vector<HeldLock> locks;
    return locks;
}

bool LockedHere(const std::wstring& path) {
    if (HeldLocks().empty()) return false;
    const auto id = IdOfWidePath(path);
    if (!id) return false;
    for (const HeldLock& lock : HeldLocks())
        if (lock.id == *id) return true;
    return false;
}

// Files are opened for exclusive use, as is the rule on Windows, except a file this process
// holds the lock of.
DWORD ShareFor(const std::wstring& path) {
    return LockedHere(path) ? kShareAll : 0;
}

// The lock sits on one byte far beyond any real data, so it never hinders reading or writing.
bool LockBeyondData(HANDLE h) {
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
}

// The part of a path before its file name: through the last separator, or the drive ("C:").
std::string DirectoryPrefix(const std::string& path) {
    const auto cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool SameContent(HANDLE a, const std::wstring& pathB, std::uint64_t size) {
    const HANDLE b = ::CreateFileW(pathB.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (b == INVALID_HANDLE_VALUE) return false;
    constexpr DWORD kChunk = 1 << 16;
    std::unique_ptr<char[]> bufA(new char[kChunk]), bufB(new char[kChunk]);
    LARGE_INTEGER start{};
    bool same = ::SetFilePointerEx(a, start, nullptr, FILE_BEGIN) != 0;
    for (std::uint64_t offset = 0; same && offset < size;) {
        const auto want = static_cast<DWORD>(std::min<std::uint64_t>(kChunk, size - offset));
        DWORD ra = 0, rb = 0;
        if (!::ReadFile(a, bufA.get(), want, &ra, nullptr) ||
            !::ReadFile(b, bufB.get(), want, &rb, nullptr) || ra == 0 || ra != rb ||
            std::memcmp(bufA.get(), bufB.get(), ra) != 0)
            same = false;
        offset += ra;
    }
    ::CloseHandle(b);
    return same;
}

}  // namespace

Handle OpenForReading(std::string_view path, std::string_view role) {
    const std::wstring w = WidePath(path, "open", role);
    const HANDLE h = Open(w, GENERIC_READ, ShareFor(w), OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    if (h == INVALID_HANDLE_VALUE) ThrowLastOsError("open", role, path);
    return FromHandle(h);
}

Handle OpenExistingForWriting(std::string_view path, std::string_view role) {
    const std::wstring w = WidePath(path, "open", role);
    const HANDLE h = Open(w, GENERIC_WRITE, ShareFor(w), OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) ThrowLastOsError("open", role, path);
    return FromHandle(h);
}

std::size_t Read(Handle h, char* buffer, std::size_t size, std::string_view role,
                 std::string_view path) {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
    if (!::ReadFile(H(h), buffer, want, &got, nullptr)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;  // a pipe's end
        ThrowOsError(error, "read", role, path);
    }
    return got;
}

void WriteAll(Handle h, const char* data, std::size_t size, std::string_view role,
              std::string_view path) {
    while (size > 0) {
        const auto want = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
        DWORD put = 0;
        if (!::WriteFile(H(h), data, want, &put, nullptr)) ThrowLastOsError("write", role, path);
        if (put == 0) ThrowOsError(ERROR_WRITE_FAULT, "write", role, path);
        data += put;
        size -= put;
    }
}

void Close(Handle h, std::string_view role, std::string_view path) {
    if (!::CloseHandle(H(h))) ThrowLastOsError("close", role, path);
}

void CloseQuietly(Handle h) noexcept {
    if (h != kNoHandle) ::CloseHandle(H(h));
}

FileId IdOf(Handle h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(H(h), &info)) return {};
    return IdOfInfo(info);
}

std::optional<FileId> IdOfPath(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    const auto wide = Wtf8ToUtf16(path);
    if (!wide) return std::nullopt;
    return IdOfWidePath(std::wstring(wide->begin(), wide->end()));
}

std::optional<std::uint64_t> RegularFileSize(Handle h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(H(h)) != FILE_TYPE_DISK || !::GetFileInformationByHandle(H(h), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

PendingOutput BeginOutput(std::string_view path, std::string_view role) {
    const std::wstring w = WidePath(path, "create", role);
    PendingOutput out;
    out.targetPath = std::string(path);

    bool direct = true;  // a device (NUL, CON), a pipe, a directory: written or refused in place
    if (LockedHere(w)) {
        // The output is the build-number file. Other runs waiting for its lock hold it open, and
        // Windows replaces no file that is open, so it is written in place as the save will be.
        const HANDLE h = Open(w, GENERIC_WRITE, kShareAll, CREATE_ALWAYS);
        if (h == INVALID_HANDLE_VALUE) ThrowLastOsError("create", role, path);
        out.handle = FromHandle(h);
        return out;
    }
    const HANDLE probe = ::CreateFileW(w.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileType(probe) == FILE_TYPE_DISK && ::GetFileInformationByHandle(probe, &info) &&
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
                ::CloseHandle(probe);
                ThrowOsError(ERROR_ACCESS_DENIED, "create", role, path);  // before anything is made
            }
            direct = false;
            out.targetExists = true;
            out.targetSize =
                (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
            if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                // A symbolic link stays; the file it points to is replaced.
                wchar_t final[32768];
                const DWORD n = ::GetFinalPathNameByHandleW(probe, final, 32768, 0);
                if (n > 0 && n < 32768)
                    out.targetPath = Utf16ToWtf8(
                        std::u16string_view(reinterpret_cast<const char16_t*>(final), n));
            }
        }
        ::CloseHandle(probe);
    } else if (::GetLastError() == ERROR_FILE_NOT_FOUND) {
        direct = false;
    }

    if (!direct) {
        const std::string prefix = DirectoryPrefix(out.targetPath) + ".tagsmith-" +
                                   std::to_string(::GetCurrentProcessId()) + "-";
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            const std::string temp = prefix + std::to_string(::GetTickCount64() + attempt) + ".tmp";
            const std::wstring wt = WidePath(temp, "create", role);
            // Read back for the comparison with the old file, so opened for reading too.
            const HANDLE h = ::CreateFileW(wt.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                out.handle = FromHandle(h);
                out.tempPath = temp;
                // Marked for deletion until it is complete: the system removes it when the
                // handle closes, also when the run is killed.
                FILE_DISPOSITION_INFO gone{};
                gone.DeleteFile = TRUE;
                out.anonymous =
                    ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != 0;
                return out;
            }
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            if (error == ERROR_ACCESS_DENIED) break;  // no new file here: write in place
            ThrowOsError(error, "create", role, path);
        }
    }

    out.targetPath = std::string(path);
    out.targetExists = false;
    const HANDLE h = Open(w, GENERIC_WRITE, 0, CREATE_ALWAYS);  // not locked here: see above
    if (h == INVALID_HANDLE_VALUE) ThrowLastOsError("create", role, path);
    out.handle = FromHandle(h);
    return out;
}

void CommitOutput(PendingOutput& out, std::string_view path, std::string_view role) {
    if (out.tempPath.empty()) {
        const Handle h = out.handle;
        out.handle = kNoHandle;
        Close(h, role, path);
        return;
    }
    const std::wstring target = WidePath(out.targetPath, "replace", role);
    const std::wstring temp = WidePath(out.tempPath, "replace", role);
    LARGE_INTEGER size{};
    const bool identical = out.targetExists && ::GetFileSizeEx(H(out.handle), &size) &&
                           static_cast<std::uint64_t>(size.QuadPart) == out.targetSize &&
                           SameContent(H(out.handle), target, out.targetSize);
    if (!identical && out.anonymous) {
        FILE_DISPOSITION_INFO keep{};
        keep.DeleteFile = FALSE;
        if (!::SetFileInformationByHandle(H(out.handle), FileDispositionInfo, &keep, sizeof keep)) {
            const DWORD error = ::GetLastError();
            AbortOutput(out);
            ThrowOsError(error, "replace", role, path);
        }
        out.anonymous = false;
    }
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    if (out.targetExists) attributes = ::GetFileAttributesW(target.c_str());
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
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        if (attributes & kKept) ::SetFileAttributesW(temp.c_str(), attributes & kKept);
    }
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(temp.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            break;
        const DWORD error = ::GetLastError();
        // A scanner or indexer holding the old file shows as a sharing violation or as access
        // denied; both pass within moments.
        if ((Transient(error) || error == ERROR_ACCESS_DENIED) && attempt < kRetries) {
            ::Sleep(kRetryMillis);
            continue;
        }
        AbortOutput(out);
        ThrowOsError(error, "replace", role, path);
    }
    out.tempPath.clear();
}

void AbortOutput(PendingOutput& out) noexcept {
    CloseQuietly(out.handle);  // a file still marked for deletion goes with its handle
    out.handle = kNoHandle;
    if (!out.tempPath.empty() && !out.anonymous) {
        if (const auto wide = Wtf8ToUtf16(out.tempPath))
            ::DeleteFileW(std::wstring(wide->begin(), wide->end()).c_str());
    }
    out.tempPath.clear();
    out.anonymous = false;
}

char* AllocatePages(std::size_t size) {
    void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p) throw std::bad_alloc();
    return static_cast<char*>(p);
}

char* GrowPages(char* block, std::size_t oldSize, std::size_t newSize, std::size_t keep) {
    char* bigger = AllocatePages(newSize);
    std::memcpy(bigger, block, keep);
    FreePages(block, oldSize);
    return bigger;
}

void FreePages(char* block, std::size_t) noexcept {
    if (block) ::VirtualFree(block, 0, MEM_RELEASE);
}

Handle LockExclusive(std::string_view path, std::string_view role) {
    const std::wstring w = WidePath(path, "open", role);
    for (;;) {
        const HANDLE h = Open(w, GENERIC_READ, kShareAll, OPEN_EXISTING);
        if (h == INVALID_HANDLE_VALUE) ThrowLastOsError("open", role, path);
        if (!LockBeyondData(h)) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(h);
            ThrowOsError(error, "lock", role, path);
        }
        // The file may have been replaced while we waited (by a program that saves through a
        // new file): lock the file the path names now.
        const FileId held = IdOf(FromHandle(h));
        const auto now = IdOfWidePath(w);
        if (now && *now == held) {
            HeldLocks().push_back({held, h});
            return FromHandle(h);
        }
        ::CloseHandle(h);
    }
}

void ReleaseLock(Handle h) noexcept {
    auto& locks = HeldLocks();
    for (auto it = locks.begin(); it != locks.end(); ++it) {
        if (FromHandle(it->handle) != h) continue;
        ::CloseHandle(it->handle);
        locks.erase(it);
        return;
    }
}

}  // namespace os
}  // namespace tagsmith
