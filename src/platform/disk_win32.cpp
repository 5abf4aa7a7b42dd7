// Windows: files that outlive a run that ends early, and what the device promises of them (see
// the journal primitives in os.h).

#include <cwchar>

#include "platform/file_error.h"
#include "platform/os.h"
#include "platform/win32.h"

namespace tagsmith::os {

using namespace win32;

// Tells absence from failure: kNoHandle means no such file can be there, while a file that exists
// but can't be opened throws. The caller owns a handle it gets back.
Handle OpenIfPresent(std::string_view path, std::string_view role) {
    Step("open journal", "open", role, path);
    const std::wstring w = WidePath(path, "open", role);
    // DELETE is asked for here because RemoveAndClose marks the file for deletion through this
    // handle, which Windows refuses without that access.
    const HANDLE h = Open(w, GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, OPEN_EXISTING);
    if (h != INVALID_HANDLE_VALUE) return FromHandle(h);
    const DWORD error = ::GetLastError();
    // No file can be there: none of that name, or a name longer than the system takes.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_NAME)
        return kNoHandle;
    ThrowOsError(error, "open", role, path);
}

// CREATE_NEW makes the check and the creation one step: if the name is taken the call throws, and
// the existing file is left untouched. The mode has no use here, so the parameter is unnamed.
Handle CreateExclusive(std::string_view path, std::uint32_t, std::string_view role) {
    Step("create journal", "create", role, path);
    const std::wstring w = WidePath(path, "create", role);
    // Shared with every use, so that a later run may open it to see whether its writer lives.
    const HANDLE h = Open(w, GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE) ThrowLastOsError("create", role, path);
    return FromHandle(h);
}

bool TryLockExclusive(Handle h, std::string_view role, std::string_view path) {
    Step("try lock", "lock", role, path);
    OVERLAPPED at{};
    // The 64-bit offset goes in as two 32-bit halves, and the lock covers one byte there. Windows
    // locks are mandatory, so a lock over the contents would block other handles' reads and
    // writes.
    at.Offset = static_cast<DWORD>(kFarByte);
    at.OffsetHigh = static_cast<DWORD>(kFarByte >> 32);
    if (::LockFileEx(H(h), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return true;
    const DWORD error = ::GetLastError();
    // Contention is an answer, not an error: false means the lock is held elsewhere, and other
    // failures throw.
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
    ThrowOsError(error, "lock", role, path);
}

void Sync(Handle h, std::string_view role, std::string_view path) {
    Step("sync", "write", role, path);
    if (!::FlushFileBuffers(H(h))) {
        const DWORD error = ::GetLastError();
        // These two codes pass as success, so a normal return doesn't prove that a flush took
        // place.
        if (error != ERROR_INVALID_HANDLE && error != ERROR_INVALID_FUNCTION)
            ThrowOsError(error, "write", role, path);
    }
}

// The starting offset is unnamed because Windows sets the allocation for the whole file, not for a
// range.
bool Reserve(Handle h, std::uint64_t, std::uint64_t size, std::string_view role,
             std::string_view path) {
    Step("reserve", "write", role, path);
    // An allocation below the length would cut the file: only growth is reserved.
    LARGE_INTEGER now{};
    if (!::GetFileSizeEx(H(h), &now)) ThrowLastOsError("write", role, path);
    // With 4096 bytes in the file, a size of 3000 returns here; a size of 10000 goes on to raise
    // the allocation, and the length stays 4096.
    if (static_cast<std::uint64_t>(now.QuadPart) >= size) return true;
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (::SetFileInformationByHandle(H(h), FileAllocationInfo, &room, sizeof room)) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_CALL_NOT_IMPLEMENTED)
        return false;
    ThrowOsError(error, "write", role, path);
}

void Remove(std::string_view path, std::string_view role) {
    Step("remove", "remove", role, path);
    const std::wstring w = WidePath(path, "remove", role);
    // A missing file counts as removed, but a missing directory gives ERROR_PATH_NOT_FOUND and
    // throws.
    if (!::DeleteFileW(w.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        ThrowLastOsError("remove", role, path);
}

void RemoveAndClose(Handle h, std::string_view path, std::string_view role) {
    Step("remove", "remove", role, path);
    // Deletion goes by handle, so path serves only the error text. The name goes once the last
    // handle to the file closes. If marking fails, the throw comes before CloseHandle and h stays
    // open.
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(H(h), FileDispositionInfo, &gone, sizeof gone))
        ThrowLastOsError("remove", role, path);
    ::CloseHandle(H(h));
}

bool StillNames(std::string_view path, Handle h) {
    BY_HANDLE_FILE_INFORMATION open{}, named{};
    if (!::GetFileInformationByHandle(H(h), &open)) return false;
    std::wstring w;
    try {
        w = WidePath(path, "open", "");
    } catch (const FileError&) {
        // A path that can't be converted names no file, so the answer is false rather than an
        // exception.
        return false;
    }
    // Zero access suffices to query the identity. The flags let a directory open and keep a link
    // from being followed, so a link to the file doesn't count as the file.
    const HANDLE probe =
        ::CreateFileW(w.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return false;
    const bool same =
        ::GetFileInformationByHandle(probe, &named) && IdOfInfo(named) == IdOfInfo(open);
    ::CloseHandle(probe);
    return same;
}

VolumeFacts VolumeOf(Handle h, std::string_view role, std::string_view path) {
    Step("volume", "write", role, path);
    VolumeFacts facts;
    wchar_t system[MAX_PATH + 1] = {};
    // ReFS may keep an overwritten block's old copy (integrity streams): counted as copy on write.
    if (::GetVolumeInformationByHandleW(H(h), nullptr, 0, nullptr, nullptr, nullptr, system,
                                        MAX_PATH + 1)) {
        facts.copyOnWrite = std::wcscmp(system, L"ReFS") == 0;
        // FAT, exFAT and network redirectors may make file indexes up; NTFS and ReFS keep them.
        facts.identities = facts.copyOnWrite || std::wcscmp(system, L"NTFS") == 0;
    }
    std::wstring name(MAX_PATH + 1, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(H(h), name.data(), static_cast<DWORD>(name.size()), 0);
    // When the buffer is too small the result is the size needed, terminator included; on success
    // it leaves the terminator out. A 300-character path first gives 301, then 300 on the second
    // call.
    if (n > name.size()) {
        name.assign(n, L'\0');
        n = ::GetFinalPathNameByHandleW(H(h), name.data(), static_cast<DWORD>(name.size()), 0);
    }
    // Free space keeps its default here, while the file system facts set above are still returned.
    if (n == 0 || n >= name.size()) return facts;
    name.resize(n);
    // The space query wants a directory, so the file name is cut and the trailing backslash, which
    // UNC paths need, is kept.
    const auto slash = name.rfind(L'\\');
    if (slash != std::wstring::npos) name.resize(slash + 1);
    ULARGE_INTEGER free{};
    if (::GetDiskFreeSpaceExW(name.c_str(), &free, nullptr, nullptr))
        facts.freeBytes = free.QuadPart;
    return facts;
}

}  // namespace tagsmith::os
