// Windows: the lock on a file that runs sharing it take in turn (see LockedFile in os.h). Runs on
// one machine take turns on a named mutex for the file, and every run, of whatever session or
// elevation, on a lock of one byte far beyond the data, as on POSIX. The run whose turn it is
// holds the file open to read, letting others read and write it as POSIX does (readers such as
// a build reading the number back must not fail) but not delete or rename it; a program that
// holds it open to write ends the run at the start, before anything is written, and the handle
// that writes is opened only for the save, refusing writers meanwhile.

#include <windows.h>
// after windows.h, whose types it takes
#include <tlhelp32.h>

#include <cstdio>

#include "platform/file_error.h"
#include "platform/lock_wait.h"
#include "platform/os.h"
#include "platform/win32.h"

namespace tagsmith::os {

using namespace win32;

namespace {

// The mutex that stands for a file: one name per volume and file index, seen by every session
// where the system allows it.
HANDLE TurnsFor(const FileId& id) {
    wchar_t name[80];
    std::swprintf(name, 80, L"tagsmith-%08llx-%016llx", static_cast<unsigned long long>(id.device),
                  static_cast<unsigned long long>(id.inode));
    for (const wchar_t* space : {L"Global\\", L"Local\\"}) {
        const HANDLE turns = ::CreateMutexW(nullptr, FALSE, (std::wstring(space) + name).c_str());
        if (turns) return turns;
    }
    return nullptr;
}

// Waits for this run's turn on the mutex; after about a second onWait is called, and noticed set.
// A notice that ends the wait closes the mutex.
bool TakeTurn(HANDLE turns, LockedFile::WaitNotice onWait, std::string_view path,
              std::string_view role, bool& noticed) {
    DWORD got = ::WaitForSingleObject(turns, 1000);
    if (got == WAIT_TIMEOUT) {
        // The system does not say which process owns a mutex or a byte-range lock.
        try {
            if (onWait) onWait(path, role, std::nullopt, true);
            if (onWait) onWait(path, role, std::nullopt, false);
        } catch (...) {
            ::CloseHandle(turns);
            throw;
        }
        noticed = true;
        got = ::WaitForSingleObject(turns, INFINITE);
    }
    return got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;  // abandoned: its run was killed
}

DWORD TryLockFar(HANDLE h, bool exclusive, bool wait) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(kFarByte);
    at.OffsetHigh = static_cast<DWORD>(kFarByte >> 32);
    const DWORD flags =
        (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    return ::LockFileEx(h, flags, 0, 1, 0, &at) ? ERROR_SUCCESS : ::GetLastError();
}

// Takes the lock on the far byte, waiting as long as it takes: a run of another session or
// elevation, on a mutex of its own, holds it. The wait is said once, unless the mutex's wait has
// said it.
DWORD LockFar(HANDLE h, bool exclusive, LockedFile::WaitNotice onWait, std::string_view path,
              std::string_view role, bool noticed) {
    return TakeWaiting([&](bool wait) { return TryLockFar(h, exclusive, wait); },
                       static_cast<DWORD>(ERROR_LOCK_VIOLATION),
                       [&](bool first) {
                           if (onWait && !noticed) onWait(path, role, std::nullopt, first);
                       });
}

// What the path names, asked without any access, so that no share mode is disturbed.
bool Identify(const std::wstring& w, FileId& id, bool& disk, bool& directory) {
    const HANDLE probe = ::CreateFileW(w.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    disk = ::GetFileType(probe) == FILE_TYPE_DISK && ::GetFileInformationByHandle(probe, &info);
    directory = disk && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (disk) id = IdOfInfo(info);
    ::CloseHandle(probe);
    return true;
}

// Whether this user may write the file, asked by opening it to write as the save will: a program
// that holds it open to write, or reads it without letting others write, ends the run now. The
// handle is closed again at once, so that readers may read during the turn.
DWORD CanWrite(const std::wstring& w, bool& writable) {
    const DWORD refused = CallStep("probe for writing");  // a test's refusal, as the call's own
    const HANDLE probe =
        refused ? INVALID_HANDLE_VALUE
                : Open(w, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    writable = probe != INVALID_HANDLE_VALUE;
    if (writable) {
        ::CloseHandle(probe);
        return ERROR_SUCCESS;
    }
    const DWORD error = refused ? refused : ::GetLastError();
    return error == ERROR_ACCESS_DENIED ? ERROR_SUCCESS : error;
}

// The handle the turn keeps: reading, shared with readers and writers but not with deletion, so
// that the file keeps its name; locked on the far byte (shared by runs that may only read, which
// cannot save a number and need no turns among themselves). ERROR_SUCCESS or the error.
DWORD OpenAndLock(const std::wstring& w, LockedFile::WaitNotice onWait, std::string_view path,
                  std::string_view role, bool noticed, HANDLE& h, bool& writable) {
    h = INVALID_HANDLE_VALUE;
    if (const DWORD error = CanWrite(w, writable); error != ERROR_SUCCESS) return error;
    h = Open(w, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    DWORD error;
    try {
        error = LockFar(h, writable, onWait, path, role, noticed);
    } catch (...) {
        ::CloseHandle(h);
        throw;
    }
    if (error != ERROR_SUCCESS) {
        ::CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    return error;
}

}  // namespace

// The handle Writer() opens, and what it needs to open it; the mutex the runs take turns on.
struct LockedFile::HostPart {
    Handle writer = kNoHandle;
    std::string path;
    std::string role;
    HANDLE turns = nullptr;
};

LockedFile::LockedFile(std::string_view path, std::string_view role, WaitNotice onWait)
    : m_pHost(std::make_unique<HostPart>(
          HostPart{kNoHandle, std::string(path), std::string(role), nullptr})) {
    const std::wstring w = WidePath(path, "open", role);
    for (;;) {
        Step("open", "open", role, path);
        FileId id;
        bool disk = false, directory = false;
        if (!Identify(w, id, disk, directory)) ThrowLastOsError("open", role, path);
        if (directory) throw FileError("open", role, path, kIsDirectory);
        if (!disk) return;  // a device (NUL, COM1): nothing to take turns on
        const HANDLE turns = TurnsFor(id);
        if (!turns) ThrowLastOsError("lock", role, path);
        try {
            Step("lock", "lock", role, path);
        } catch (...) {
            ::CloseHandle(turns);
            throw;
        }
        bool noticed = false;
        if (!TakeTurn(turns, onWait, path, role, noticed)) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(turns);
            ThrowOsError(error, "lock", role, path);
        }
        // A file this user may only read is still read, and its save fails as it must.
        HANDLE h;
        bool writable = false;
        DWORD error;
        try {
            error = OpenAndLock(w, onWait, path, role, noticed, h, writable);
        } catch (...) {
            ::ReleaseMutex(turns);
            ::CloseHandle(turns);
            throw;
        }
        if (error != ERROR_SUCCESS) {
            ::ReleaseMutex(turns);
            ::CloseHandle(turns);
            ThrowOsError(error, error == ERROR_LOCK_VIOLATION ? "lock" : "open", role, path);
        }
        // The file may have been replaced while we waited: take the turn of the file the path
        // names now.
        if (const FileFacts now = Describe(FromHandle(h)); now.id == id) {
            m_hFile = FromHandle(h);
            m_Id = id;
            m_nSize = now.regularSize;
            m_bWritable = writable;
            m_pHost->turns = turns;
            return;
        }
        ::CloseHandle(h);
        ::ReleaseMutex(turns);
        ::CloseHandle(turns);
    }
}

std::uint64_t ParentProcess() {
    const HANDLE all = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (all == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    std::uint64_t parent = 0;
    for (BOOL more = ::Process32FirstW(all, &entry); more; more = ::Process32NextW(all, &entry))
        if (entry.th32ProcessID == ::GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    ::CloseHandle(all);
    return parent;
}

Handle LockedFile::Writer() const {
    if (!m_bWritable) return kNoHandle;
    if (m_pHost->writer != kNoHandle) return m_pHost->writer;
    // Beside the locked handle, which keeps the lock; writers are refused from now on.
    const std::string& path = m_pHost->path;
    const std::string& role = m_pHost->role;
    const std::wstring w = WidePath(path, "open", role);
    Step("open", "open", role, path);
    const HANDLE h = Open(w, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) ThrowLastOsError("open", role, path);
    m_pHost->writer = FromHandle(h);
    return m_pHost->writer;
}

LockedFile::~LockedFile() {
    CloseQuietly(m_pHost->writer);
    CloseQuietly(m_hFile);  // the lock on the far byte ends with it
    if (const HANDLE turns = m_pHost->turns) {
        ::ReleaseMutex(turns);
        ::CloseHandle(turns);
    }
}

bool LockedFile::PinsName() const {
    return true;  // opened without sharing deletion: Windows lets no other file take its name
}

}  // namespace tagsmith::os
