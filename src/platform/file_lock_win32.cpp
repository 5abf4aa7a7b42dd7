// Windows: the lock on a file that runs sharing it take in turn (see LockedFile in os.h). Runs on
// one machine take turns on a named mutex for the file; the run whose turn it is holds the file
// itself open for exclusive use, so that a file another program holds open ends the run there,
// before anything is written, and a program that opens it meanwhile is refused.

#include <cstdio>

#include "platform/file_error.h"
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

// Waits for this run's turn; after about a second onWait is called once.
bool TakeTurn(HANDLE turns, LockedFile::WaitNotice onWait, std::string_view path,
              std::string_view role) {
    DWORD got = ::WaitForSingleObject(turns, 1000);
    if (got == WAIT_TIMEOUT) {
        if (onWait) onWait(path, role);
        got = ::WaitForSingleObject(turns, INFINITE);
    }
    return got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;  // abandoned: its run was killed
}

// What the path names, asked without any access, so that no share mode is disturbed.
bool Identify(const std::wstring& w, FileId& id, bool& disk) {
    const HANDLE probe = ::CreateFileW(w.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    disk = ::GetFileType(probe) == FILE_TYPE_DISK && ::GetFileInformationByHandle(probe, &info) &&
           !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (disk) id = IdOfInfo(info);
    ::CloseHandle(probe);
    return true;
}

}  // namespace

LockedFile::LockedFile(std::string_view path, std::string_view role, WaitNotice onWait) {
    const std::wstring w = WidePath(path, "open", role);
    for (;;) {
        Step("open", "open", role, path);
        FileId id;
        bool disk = false;
        if (!Identify(w, id, disk)) ThrowLastOsError("open", role, path);
        if (!disk) return;  // a device (NUL, COM1) or a directory: nothing to take turns on
        const HANDLE turns = TurnsFor(id);
        if (!turns) ThrowLastOsError("lock", role, path);
        try {
            Step("lock", "lock", role, path);
        } catch (...) {
            ::CloseHandle(turns);
            throw;
        }
        if (!TakeTurn(turns, onWait, path, role)) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(turns);
            ThrowOsError(error, "lock", role, path);
        }
        // For exclusive use, with the access the save needs; a file this user may only read is
        // still read, and its save fails as it must.
        HANDLE h = Open(w, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
        const bool writable = h != INVALID_HANDLE_VALUE;
        if (!writable && ::GetLastError() == ERROR_ACCESS_DENIED)
            h = Open(w, GENERIC_READ, 0, OPEN_EXISTING);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            ::ReleaseMutex(turns);
            ::CloseHandle(turns);
            ThrowOsError(error, "open", role, path);
        }
        // The file may have been replaced while we waited: take the turn of the file the path
        // names now.
        if (IdOf(FromHandle(h)) == id) {
            m_hFile = FromHandle(h);
            m_Id = id;
            m_bWritable = writable;
            m_Turns = reinterpret_cast<std::intptr_t>(turns);
            return;
        }
        ::CloseHandle(h);
        ::ReleaseMutex(turns);
        ::CloseHandle(turns);
    }
}

LockedFile::~LockedFile() {
    CloseQuietly(m_hFile);
    if (const auto turns = reinterpret_cast<HANDLE>(m_Turns)) {
        ::ReleaseMutex(turns);
        ::CloseHandle(turns);
    }
}

bool LockedFile::PinsName() const {
    return true;  // held for exclusive use: Windows lets no other file take its name meanwhile
}

}  // namespace tagsmith::os
