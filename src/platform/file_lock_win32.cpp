// Windows: the lock on a file that runs sharing it take in turn (see file_lock.h).

#include "platform/file_error.h"
#include "platform/file_lock.h"
#include "platform/win32.h"

namespace tagsmith {

using namespace os::win32;

namespace {

// The lock sits on one byte far beyond any real data, so it never hinders reading or writing.
bool LockBeyondData(HANDLE h, DWORD flags) {
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, 1, 0, &at) != 0;
}

// Takes the lock, waiting as long as it takes; after about a second onWait is called once.
bool Lock(HANDLE h, FileLock::WaitNotice onWait, std::string_view path, std::string_view role) {
    for (int waited = 0; waited < 1000; waited += 10) {
        if (LockBeyondData(h, LOCKFILE_FAIL_IMMEDIATELY)) return true;
        if (::GetLastError() != ERROR_LOCK_VIOLATION && ::GetLastError() != ERROR_IO_PENDING)
            return false;
        ::Sleep(10);
    }
    if (onWait) onWait(path, role);
    return LockBeyondData(h, 0);
}

}  // namespace

FileLock::FileLock(std::string_view path, std::string_view role, WaitNotice onWait) {
    const std::wstring w = WidePath(path, "open", role);
    for (;;) {
        const HANDLE h = Open(w, GENERIC_READ, kShareAll, OPEN_EXISTING);
        if (h == INVALID_HANDLE_VALUE) ThrowLastOsError("open", role, path);
        if (::GetFileType(h) != FILE_TYPE_DISK) {
            ::CloseHandle(h);  // a device (NUL, COM1): nothing to take turns on
            return;
        }
        if (!Lock(h, onWait, path, role)) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(h);
            ThrowOsError(error, "lock", role, path);
        }
        // The file may have been replaced while we waited (by a program that saves through a
        // new file): lock the file the path names now.
        const os::FileId held = os::IdOf(FromHandle(h));
        const auto now = IdOfWidePath(w);
        if (now && *now == held) {
            HeldLocks().push_back({held, h});
            m_hFile = FromHandle(h);
            m_Id = held;
            return;
        }
        ::CloseHandle(h);
    }
}

FileLock::~FileLock() {
    auto& locks = HeldLocks();
    for (auto it = locks.begin(); it != locks.end(); ++it) {
        if (FromHandle(it->handle) != m_hFile) continue;
        locks.erase(it);
        break;
    }
    os::CloseQuietly(m_hFile);
}

}  // namespace tagsmith
