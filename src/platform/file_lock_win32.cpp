// Windows: the lock on a file that runs sharing it take in turn (see LockedFile in os.h). Runs on
// one machine take turns on a named mutex for the file; the run whose turn it is holds the file
// itself open, sharing it with readers only: a program that holds it open to write ends the run
// there, before anything is written, one that opens it to write meanwhile is refused, and readers
// (a build reading the number back) may read it. The handle that writes is opened only for the
// save, since readers that let others only read refuse any writer while they read.

#include <cstdio>
#include <utility>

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

// Whether this user may write the file, asked by opening it to write as the save will: a program
// that holds it open to write, or reads it without letting others write, ends the run now. The
// handle is closed again at once, so that readers may read during the turn.
DWORD CanWrite(const std::wstring& w, bool& writable) {
    const HANDLE probe = Open(w, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    writable = probe != INVALID_HANDLE_VALUE;
    if (writable) {
        ::CloseHandle(probe);
        return ERROR_SUCCESS;
    }
    const DWORD error = ::GetLastError();
    return error == ERROR_ACCESS_DENIED ? ERROR_SUCCESS : error;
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
        // Shared with readers only; a file this user may only read is still read, and its save
        // fails as it must.
        bool writable = false;
        DWORD error = CanWrite(w, writable);
        const HANDLE h = error == ERROR_SUCCESS
                             ? Open(w, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING)
                             : INVALID_HANDLE_VALUE;
        if (error == ERROR_SUCCESS && h == INVALID_HANDLE_VALUE) error = ::GetLastError();
        if (error != ERROR_SUCCESS) {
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
            m_strPath = std::string(path);
            m_strRole = std::string(role);
            m_Turns = reinterpret_cast<std::intptr_t>(turns);
            return;
        }
        ::CloseHandle(h);
        ::ReleaseMutex(turns);
        ::CloseHandle(turns);
    }
}

Handle LockedFile::Writer() const {
    if (!m_bWritable || m_bWriting) return m_bWritable ? m_hFile : kNoHandle;
    // A handle that writes cannot be opened beside one that lets others only read, so the reading
    // one goes first; the file must still be the one whose turn this is.
    const std::wstring w = WidePath(m_strPath, "open", m_strRole);
    Step("open", "open", m_strRole, m_strPath);
    CloseQuietly(std::exchange(m_hFile, kNoHandle));
    const HANDLE h = Open(w, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) ThrowLastOsError("open", m_strRole, m_strPath);
    m_hFile = FromHandle(h);
    m_bWriting = true;
    if (!(IdOf(m_hFile) == m_Id))
        throw FileError("open", m_strRole, m_strPath, "it was replaced during this run's turn");
    return m_hFile;
}

LockedFile::~LockedFile() {
    CloseQuietly(m_hFile);
    if (const auto turns = reinterpret_cast<HANDLE>(m_Turns)) {
        ::ReleaseMutex(turns);
        ::CloseHandle(turns);
    }
}

bool LockedFile::PinsName() const {
    return true;  // held without sharing deletion: Windows lets no other file take its name
}

}  // namespace tagsmith::os
