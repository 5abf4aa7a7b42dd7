// Windows implementation of the operating-system calls. Paths arrive as WTF-8 (see wtf8.h) and
// go to the wide-character API, so that every file name works whatever the code page.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/fault.h"
#include "platform/file_error.h"
#include "platform/os.h"
#include "platform/win32.h"
#include "platform/wtf8.h"

namespace tagsmith {

namespace {

// FormatMessageW allocates the buffer itself, which is why it gets the address of the pointer and
// why the text is released with LocalFree once copied. Placeholders such as %1 stay as they are,
// because no values are supplied for them. The line break that ends system messages is trimmed, so
// the text can stand inside a longer one. An unknown code, say 99999, becomes "error 99999".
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

namespace os {

// Here the number is a Windows error code, not an errno value.
std::string ErrorText(int error) {
    return SystemText(static_cast<DWORD>(error));
}

namespace win32 {

// Takes the thread's last error on entry, so no other API call may come between the failure and
// this one.
[[noreturn]] void ThrowLastOsError(std::string_view operation, std::string_view role,
                                   std::string_view path) {
    ThrowOsError(::GetLastError(), operation, role, path);
}

[[noreturn]] void ThrowOsError(DWORD error, std::string_view operation, std::string_view role,
                               std::string_view path) {
    throw FileError(operation, role, path, SystemText(error), KindOf(error));
}

std::wstring WidePath(std::string_view path, std::string_view operation, std::string_view role) {
    if (path.find('\0') != std::string_view::npos)
        throw FileError(operation, role, path, "the path contains a NUL byte");
    auto wide = TryWidePath(path);
    if (!wide) throw FileError(operation, role, path, "the path is not valid Unicode");
    return std::move(*wide);
}

std::optional<std::wstring> TryWidePath(std::string_view path) {
    const auto wide = Wtf8ToUtf16(path);
    if (!wide) return std::nullopt;
    return LongPath(std::wstring(wide->begin(), wide->end()));
}

std::wstring LongPath(const std::wstring& path) {
    const auto starts = [](const std::wstring& s, const wchar_t* prefix) {
        return s.rfind(prefix, 0) == 0;
    };
    // An empty path is left for the file API to reject, and one already in prefixed form must not
    // get a second prefix.
    if (path.empty() || starts(path, L"\\\\?\\") || starts(path, L"\\\\.\\")) return path;
    // Without a buffer the call returns the room needed, with the terminator; with one it returns
    // the length without it. For C:\a that is 5, then 4, and the resize drops the spare character.
    DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;  // the file API says why, when it is asked
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    // The second result can reach the buffer size only if the path needs more room than before, as
    // when another thread changes the current directory between the calls. The path is then used
    // as given.
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    if (starts(full, L"\\\\?\\") || starts(full, L"\\\\.\\")) return full;  // a device: NUL
    // The two leading backslashes are cut and UNC takes their place: \\srv\share\f becomes
    // \\?\UNC\srv\share\f.
    if (starts(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);     // a share
    return L"\\\\?\\" + full;
}

HANDLE H(Handle h) {
    return reinterpret_cast<HANDLE>(h);
}

Handle FromHandle(HANDLE h) {
    return reinterpret_cast<Handle>(h);
}

// These two errors mean that another process has the file open or locked just now, which may soon
// pass. Open retries on them and gives up at once on others.
bool Transient(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Tries once and then up to kRetries more times, sleeping between tries; if kRetries were 2, a
// file that stays locked would cost three tries and two sleeps.
HANDLE Open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    for (int attempt = 0;; ++attempt) {
        const HANDLE h =
            ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        // Kept and set again before returning, since callers find the reason for
        // INVALID_HANDLE_VALUE through GetLastError.
        const DWORD error = ::GetLastError();
        if (!Transient(error) || attempt == kRetries) {
            ::SetLastError(error);
            return h;
        }
        ::Sleep(kRetryMillis);
    }
}

// The volume serial number plus the file index, joined from its halves: high 1 and low 2 give
// 0x100000002.
FileId IdOfInfo(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Access denied is kRefused but a sharing violation is kInUse, so OpenForUpdate falls back to
// write-only on the first and not on the second.
FileError::Kind KindOf(DWORD error) {
    switch (error) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return FileError::Kind::kNoSpace;
        case ERROR_ACCESS_DENIED:
        case ERROR_NOT_SAME_DEVICE:
            return FileError::Kind::kRefused;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
            return FileError::Kind::kInUse;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:  // no file can have that name (a rule's "->:", say)
            return FileError::Kind::kNotFound;
        default:
            return FileError::Kind::kOther;
    }
}

namespace {
[[noreturn]] void EndAsKilled() {
    ::TerminateProcess(::GetCurrentProcess(), 137);  // as a kill ends it: no cleanup
    ::ExitProcess(137);
}
}  // namespace

// The errors each effect stands for, in the order of fault::Effect, for Step and CallStep alike.
constexpr DWORD kErrors[] = {0,
                             ERROR_DISK_FULL,
                             ERROR_IO_DEVICE,
                             ERROR_ACCESS_DENIED,
                             ERROR_SHARING_VIOLATION,
                             ERROR_USER_MAPPED_FILE,
                             ERROR_NOT_SAME_DEVICE};

fault::Effect Step(const char* step, std::string_view operation, std::string_view role,
                   std::string_view path) {
    const fault::Effect effect = fault::Next(step);
    switch (effect) {
        case fault::Effect::kNone:
        case fault::Effect::kShort:
            return effect;
        case fault::Effect::kInterrupted:
            return fault::Effect::kNone;  // no signal interrupts a call here
        case fault::Effect::kOutOfMemory:
            throw std::bad_alloc();
        case fault::Effect::kEndOfRun:
            EndAsKilled();
        default:
            ThrowOsError(kErrors[static_cast<int>(effect)], operation, role, path);
    }
}

DWORD CallStep(const char* step) {
    const fault::Effect effect = fault::Next(step);
    if (effect == fault::Effect::kEndOfRun) EndAsKilled();
    if (effect == fault::Effect::kOutOfMemory) return ERROR_NOT_ENOUGH_MEMORY;  // as the call says
    const auto at = static_cast<std::size_t>(effect);
    return at < sizeof kErrors / sizeof kErrors[0] ? kErrors[at] : 0;
}

bool QuietStep(const char* step) noexcept {
    const fault::Effect effect = fault::Next(step);
    if (effect == fault::Effect::kEndOfRun) EndAsKilled();
    return effect == fault::Effect::kNone || effect == fault::Effect::kShort ||
           effect == fault::Effect::kInterrupted;
}

}  // namespace win32

using namespace win32;

namespace {

HANDLE OpenChecked(std::string_view path, std::string_view role, std::string_view operation,
                   DWORD access, DWORD share, DWORD disposition,
                   DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    Step("open", operation, role, path);
    const std::wstring w = WidePath(path, operation, role);
    const HANDLE h = Open(w, access, share, disposition, flags);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // A directory opened as a file is "access denied" here; POSIX names it.
        if (error == ERROR_ACCESS_DENIED) {
            const DWORD attributes = ::GetFileAttributesW(w.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                throw FileError(operation, role, path, kIsDirectory);
        }
        ThrowOsError(error, operation, role, path);
    }
    return h;
}

// Splits a file offset into the two halves an OVERLAPPED holds: 0x100000010 gives Offset 0x10 and
// OffsetHigh 1. The handles are opened without FILE_FLAG_OVERLAPPED, so the calls still wait until
// they are done and use this only as a position.
OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

}  // namespace

// Other readers may read it meanwhile, as parallel builds that share a rules file or an input do;
// writers are refused while it is read.
Handle OpenForReading(std::string_view path, std::string_view role) {
    return FromHandle(OpenChecked(path, role, "open", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN));
}

// READ_CONTROL lets the file's security descriptor be read through this handle as well.
Handle OpenShared(std::string_view path, std::string_view role) {
    return FromHandle(OpenChecked(path, role, "open", GENERIC_READ | READ_CONTROL, kShareAll,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
}

// A share mode of 0 keeps others from opening the file while the handle is open, and fails if
// someone already has it open.
Handle OpenExistingForWriting(std::string_view path, std::string_view role) {
    return FromHandle(OpenChecked(path, role, "open", GENERIC_WRITE, 0, OPEN_EXISTING));
}

Handle OpenForUpdate(std::string_view path, std::string_view role, bool& readable) {
    // Opened as it stands: a hidden or system file may not be created anew, only opened.
    readable = true;
    // A read-write open that is refused is tried again for writing alone, as a file may grant one
    // and not the other. If that fails too, its error is the one the caller sees.
    try {
        return FromHandle(OpenChecked(path, role, "create", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    } catch (const FileError& e) {
        if (e.GetKind() != FileError::Kind::kRefused) throw;
    }
    readable = false;
    return FromHandle(OpenChecked(path, role, "create", GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
}

// CREATE_NEW fails when the name is taken, so an existing file is never overwritten.
Handle CreateNew(std::string_view path, std::string_view role) {
    return FromHandle(
        OpenChecked(path, role, "create", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
}

// CREATE_ALWAYS empties a file that already exists.
Handle OpenStream(std::string_view path, std::string_view role) {
    return FromHandle(OpenChecked(path, role, "create", GENERIC_WRITE, 0, CREATE_ALWAYS));
}

std::size_t Read(Handle h, char* buffer, std::size_t size, std::string_view role,
                 std::string_view path) {
    fault::Acted acted(Step("read", "read", role, path));
    DWORD got = 0;
    const auto want =
        static_cast<DWORD>(std::min<std::size_t>(acted.Size(size), std::size_t{1} << 30));
    if (!::ReadFile(H(h), buffer, want, &got, nullptr)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;  // a pipe's end
        ThrowOsError(error, "read", role, path);
    }
    return got;
}

void WriteAll(Handle h, const char* data, std::size_t size, std::string_view role,
              std::string_view path) {
    fault::Acted acted(Step("write", "write", role, path));
    while (size > 0) {
        const auto want =
            static_cast<DWORD>(std::min<std::size_t>(acted.Size(size), std::size_t{1} << 30));
        DWORD put = 0;
        if (!::WriteFile(H(h), data, want, &put, nullptr)) ThrowLastOsError("write", role, path);
        if (put == 0) ThrowOsError(ERROR_WRITE_FAULT, "write", role, path);
        data += put;
        size -= put;
    }
}

std::size_t ReadAt(Handle h, char* buffer, std::size_t size, std::uint64_t offset,
                   std::string_view role, std::string_view path) {
    fault::Acted acted(Step("read at", "read", role, path));
    std::size_t got = 0;
    while (got < size) {
        OVERLAPPED at = At(offset + got);
        const auto want =
            static_cast<DWORD>(std::min<std::size_t>(acted.Size(size - got), std::size_t{1} << 30));
        DWORD n = 0;
        if (!::ReadFile(H(h), buffer + got, want, &n, &at)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF) break;
            ThrowOsError(error, "read", role, path);
        }
        if (n == 0) break;
        got += n;
    }
    return got;
}

void WriteAt(Handle h, const char* data, std::size_t size, std::uint64_t offset,
             std::string_view role, std::string_view path) {
    fault::Acted acted(Step("write at", "write", role, path));
    while (size > 0) {
        OVERLAPPED at = At(offset);
        const auto want =
            static_cast<DWORD>(std::min<std::size_t>(acted.Size(size), std::size_t{1} << 30));
        DWORD put = 0;
        if (!::WriteFile(H(h), data, want, &put, &at)) ThrowLastOsError("write", role, path);
        if (put == 0) ThrowOsError(ERROR_WRITE_FAULT, "write", role, path);
        data += put;
        size -= put;
        offset += put;
    }
}

std::uint64_t SizeOf(Handle h, std::string_view role, std::string_view path) {
    Step("size of", "read", role, path);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(H(h), &size)) ThrowLastOsError("read", role, path);
    return static_cast<std::uint64_t>(size.QuadPart);
}

void SetLength(Handle h, std::uint64_t size, std::string_view role, std::string_view path) {
    Step("set length", "write", role, path);
    // Sets the end directly, without using or moving the file position, as SetEndOfFile would
    // require.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(H(h), FileEndOfFileInfo, &end, sizeof end))
        ThrowLastOsError("write", role, path);
}

void CutTo(Handle h, std::uint64_t size, std::string_view role, std::string_view path) {
    Step("cut", "write", role, path);
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(H(h), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(H(h)))
        ThrowLastOsError("write", role, path);
}

void Close(Handle h, std::string_view role, std::string_view path) {
    // The handle is gone either way, also when a test makes the close fail.
    const bool closed = ::CloseHandle(H(h)) != 0;
    // Fetched before Step can make other calls that replace it; it means something only if closed
    // is false.
    const DWORD error = ::GetLastError();
    Step("close", "close", role, path);
    if (!closed) ThrowOsError(error, "close", role, path);
}

void CloseQuietly(Handle h) noexcept {
    if (h != kNoHandle) ::CloseHandle(H(h));
}

FileFacts Describe(Handle h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!QuietStep("describe") || !::GetFileInformationByHandle(H(h), &info)) return {};
    const auto modified = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime);
    if (::GetFileType(H(h)) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return {IdOfInfo(info), std::nullopt, modified};
    return {IdOfInfo(info),
            (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow, modified};
}

Handle OpenForReading(std::string_view path, std::string_view role, FileFacts& facts) {
    const Handle h = OpenForReading(path, role);
    facts = Describe(h);
    return h;
}

char* AllocatePages(std::size_t size) {
    Step("allocate pages", "read", "memory", "");
    void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p) throw std::bad_alloc();
    return static_cast<char*>(p);
}

// Old and new block exist together during the copy, so the peak is oldSize plus newSize. If the
// allocation throws, the old block is untouched and still the caller's. keep must not exceed
// either size.
char* GrowPages(char* block, std::size_t oldSize, std::size_t newSize, std::size_t keep) {
    char* bigger = AllocatePages(newSize);
    std::memcpy(bigger, block, keep);
    FreePages(block, oldSize);
    return bigger;
}

// MEM_RELEASE demands a size of 0 and the address VirtualAlloc returned; it frees the whole block,
// so the size passed in is not needed.
void FreePages(char* block, std::size_t) noexcept {
    if (block) ::VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace os
}  // namespace tagsmith
