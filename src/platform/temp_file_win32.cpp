// Windows: how an output file is built aside and put in place (see atomic_output.h).

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/atomic_output.h"
#include "platform/file_error.h"
#include "platform/win32.h"
#include "unicode/wtf8.h"

namespace tagsmith {

using namespace os::win32;

namespace {

constexpr DWORD kChunk = DWORD{1} << 16;

// Reads up to size bytes at offset; fewer only at the end of the file. False on failure.
bool ReadAt(HANDLE h, char* buffer, DWORD size, std::uint64_t offset, DWORD& got) {
    got = 0;
    while (got < size) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset + got);
        at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
        DWORD n = 0;
        if (!::ReadFile(h, buffer + got, size - got, &n, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return false;
        }
        if (n == 0) break;
        got += n;
    }
    return true;
}

void WriteAt(HANDLE h, const char* data, std::size_t size, std::uint64_t offset,
             std::string_view role, std::string_view path) {
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const auto want = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
        DWORD put = 0;
        if (!::WriteFile(h, data, want, &put, &at)) ThrowLastOsError("write", role, path);
        if (put == 0) ThrowOsError(ERROR_WRITE_FAULT, "write", role, path);
        data += put;
        size -= put;
        offset += put;
    }
}

std::uint64_t SizeOf(HANDLE h) {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(h, &size) ? static_cast<std::uint64_t>(size.QuadPart) : ~0ull;
}

bool SameContent(HANDLE a, HANDLE b, std::uint64_t size) {
    if (SizeOf(b) != size) return false;
    std::unique_ptr<char[]> bufA(new char[kChunk]), bufB(new char[kChunk]);
    for (std::uint64_t offset = 0; offset < size;) {
        const auto want = static_cast<DWORD>(std::min<std::uint64_t>(kChunk, size - offset));
        DWORD ra = 0, rb = 0;
        if (!ReadAt(a, bufA.get(), want, offset, ra) || !ReadAt(b, bufB.get(), want, offset, rb) ||
            ra != want || rb != want || std::memcmp(bufA.get(), bufB.get(), want) != 0)
            return false;
        offset += want;
    }
    return true;
}

// The part of a path before its file name: through the last separator, or the drive ("C:").
std::string DirectoryPrefix(const std::string& path) {
    const auto cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// Marks a file for deletion when its handle closes, also when the run is killed, or takes the
// mark away.
bool MarkForDeletion(HANDLE h, bool gone) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = gone ? TRUE : FALSE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// A new file named prefix + a number + ".tmp", marked for deletion until it is complete. The
// handle, or INVALID_HANDLE_VALUE with the last error set.
HANDLE OpenTemporary(const std::string& prefix, std::string& name) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        name = prefix + std::to_string(::GetTickCount64() + attempt) + ".tmp";
        const auto wide = Wtf8ToUtf16(name);
        if (!wide) break;
        const std::wstring w = LongPath(std::wstring(wide->begin(), wide->end()));
        // Read back for the comparison with the old file, so opened for reading too; shared for
        // deletion only, so that it can take the target's name while this handle holds it.
        const HANDLE h =
            ::CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            if (MarkForDeletion(h, true)) return h;
            ::CloseHandle(h);
            ::DeleteFileW(w.c_str());
            ::SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return h;
    }
    ::SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

std::string TempDirectory() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (n == 0 || n > MAX_PATH + 1) return {};
    return Utf16ToWtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n));
}

}  // namespace

struct AtomicOutput::Impl {
    enum class Way {
        kThrough,  // a device (NUL, CON) or a pipe: bytes go out as they come
        kReplace,  // a new file takes the target's name
        kInPlace,  // the finished text is copied into the file itself
    };

    Impl(std::string_view p, std::string_view r) : path(p), role(r) {}
    ~Impl() { Abort(); }

    void Begin();
    void RefuseIfInUse(const std::wstring& w);
    bool BeginReplace();
    void BeginInPlace();
    void Write(const char* data, std::size_t n);
    void PutInPlace(const char* data, std::size_t n, std::uint64_t at);
    void Commit();
    void Prepare();
    void CommitReplace();
    bool TakeName(const std::wstring& temp, const std::wstring& w);
    void KeepCreationTime(const std::wstring& w);
    void WriteOldInPlace(const std::wstring& temp, const std::wstring& w);
    void CommitInPlace();
    void Abort() noexcept;

    std::string path;
    std::string role;
    Way way = Way::kThrough;
    std::string target;                  // the file that is replaced (links resolved)
    HANDLE fd = INVALID_HANDLE_VALUE;    // where the text goes: a temporary file or the file
    HANDLE file = INVALID_HANDLE_VALUE;  // in place: the file itself
    bool readable = false;               // in place: file is open for reading too
    std::string tempPath;                // the temporary file beside the target
    bool existed = false;
    os::FileId id;
    DWORD attributes = 0;
    std::uint64_t size = 0;
    bool differs = false;
    bool prepared = false;   // replace: unchanged is known
    bool unchanged = false;  // replace: the text equals the old file's
};

void AtomicOutput::Impl::Begin() {
    const std::wstring w = WidePath(path, "create", role);
    target = path;
    const HANDLE probe = ::CreateFileW(w.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const DWORD probeError = ::GetLastError();
    bool disk = false;
    if (probe != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info{};
        disk = ::GetFileType(probe) == FILE_TYPE_DISK &&
               ::GetFileInformationByHandle(probe, &info) &&
               !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        if (disk) {
            existed = true;
            id = IdOfInfo(info);
            attributes = info.dwFileAttributes;
            if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                // A symbolic link stays; the file it points to is replaced.
                std::wstring final(32768, L'\0');
                const DWORD n = ::GetFinalPathNameByHandleW(probe, final.data(), 32768, 0);
                if (n > 0 && n < 32768)
                    target = Utf16ToWtf8(
                        std::u16string_view(reinterpret_cast<const char16_t*>(final.data()), n));
            }
        }
        ::CloseHandle(probe);
        if (disk && (attributes & FILE_ATTRIBUTE_READONLY))
            ThrowOsError(ERROR_ACCESS_DENIED, "create", role, path);  // before anything is made
    }
    // The build-number file, which this process holds open, is written in place: Windows
    // replaces no file that is open.
    if (disk && LockedHere(w)) return BeginInPlace();
    if (disk) RefuseIfInUse(w);
    if ((disk || (probe == INVALID_HANDLE_VALUE && probeError == ERROR_FILE_NOT_FOUND)) &&
        BeginReplace())
        return;
    if (existed) return BeginInPlace();  // the directory allows no new file
    // A device, a pipe, a directory, or a new file where none may be made: the system decides.
    fd = Open(w, GENERIC_WRITE, 0, CREATE_ALWAYS);
    if (fd == INVALID_HANDLE_VALUE) ThrowLastOsError("create", role, path);
}

// A file that another program holds open is reported as in use before anything is made, rather
// than as the replacement's "Access denied" after the whole input was read.
void AtomicOutput::Impl::RefuseIfInUse(const std::wstring& w) {
    const HANDLE h = Open(w, GENERIC_WRITE, kShareAll, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
            ThrowOsError(error, "create", role, path);
        return;  // any other reason shows where it matters
    }
    ::CloseHandle(h);
}

bool AtomicOutput::Impl::BeginReplace() {
    const std::string prefix =
        DirectoryPrefix(target) + ".tagsmith-" + std::to_string(::GetCurrentProcessId()) + "-";
    fd = OpenTemporary(prefix, tempPath);
    if (fd != INVALID_HANDLE_VALUE) {
        way = Way::kReplace;
        return true;
    }
    const DWORD error = ::GetLastError();
    tempPath.clear();
    if (error == ERROR_ACCESS_DENIED) return false;
    ThrowOsError(error, "create", role, path);
}

void AtomicOutput::Impl::BeginInPlace() {
    const std::wstring w = WidePath(path, "create", role);
    // Opened as it stands: a hidden or system file may not be created anew, only opened. A file
    // this process holds locked is written through the lock's handle.
    file = OpenLocked(w, true);
    readable = file != nullptr;
    if (!file) {
        file = Open(w, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
        readable = file != INVALID_HANDLE_VALUE;
        if (!readable && ::GetLastError() == ERROR_ACCESS_DENIED)
            file = Open(w, GENERIC_WRITE, 0, OPEN_EXISTING);
    }
    if (file == INVALID_HANDLE_VALUE) ThrowLastOsError("create", role, path);
    std::string scratch;
    for (const std::string& dir : {DirectoryPrefix(target), TempDirectory()}) {
        fd = OpenTemporary(dir + ".tagsmith-" + std::to_string(::GetCurrentProcessId()) + "-",
                           scratch);
        if (fd != INVALID_HANDLE_VALUE) break;
    }
    if (fd == INVALID_HANDLE_VALUE) fd = file;  // no room anywhere: written as it comes
    way = Way::kInPlace;
}

void AtomicOutput::Impl::Write(const char* data, std::size_t n) {
    if (way == Way::kInPlace && fd == file) {
        PutInPlace(data, n, size);
    } else {
        os::WriteAll(FromHandle(fd), data, n, role, path);
    }
    size += n;
}

// Writes into the file itself at offset, skipping a start that already stands there, so that an
// identical text changes nothing, timestamp included.
void AtomicOutput::Impl::PutInPlace(const char* data, std::size_t n, std::uint64_t at) {
    if (!differs && readable) {
        std::unique_ptr<char[]> old(new char[kChunk]);
        while (n > 0) {
            const auto want = static_cast<DWORD>(std::min<std::size_t>(n, kChunk));
            DWORD got = 0;
            if (!ReadAt(file, old.get(), want, at, got) || got != want ||
                std::memcmp(old.get(), data, want) != 0)
                break;
            data += want;
            n -= want;
            at += want;
        }
        if (n == 0) return;
    }
    differs = true;
    WriteAt(file, data, n, at, role, path);
}

void AtomicOutput::Impl::Commit() {
    switch (way) {
        case Way::kThrough: {
            const HANDLE h = fd;
            fd = INVALID_HANDLE_VALUE;
            if (!::CloseHandle(h)) ThrowLastOsError("close", role, path);
            return;
        }
        case Way::kReplace:
            return CommitReplace();
        case Way::kInPlace:
            return CommitInPlace();
    }
}

// Settles whether the text changes anything, so that the commit itself is one quick step.
void AtomicOutput::Impl::Prepare() {
    if (way != Way::kReplace || prepared || !existed) return;
    const std::wstring w = WidePath(target, "replace", role);
    const HANDLE current = ::CreateFileW(w.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    unchanged = current != INVALID_HANDLE_VALUE && SameContent(fd, current, size);
    if (current != INVALID_HANDLE_VALUE) ::CloseHandle(current);
    prepared = true;
}

void AtomicOutput::Impl::CommitReplace() {
    const std::wstring w = WidePath(target, "replace", role);
    Prepare();
    if (unchanged) return Abort();  // leave the file, timestamp included
    if (existed) {
        attributes = ::GetFileAttributesW(w.c_str());
        KeepCreationTime(w);
    }
    if (existed && attributes != INVALID_FILE_ATTRIBUTES) {
        constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        FILE_BASIC_INFO basic{};  // times left 0: unchanged
        basic.FileAttributes = attributes & kKept;
        if (basic.FileAttributes)
            ::SetFileInformationByHandle(fd, FileBasicInfo, &basic, sizeof basic);
    }
    // The mark goes only right before the new name comes, the handle still open: a run killed
    // any earlier leaves no temporary file.
    if (!MarkForDeletion(fd, false)) ThrowLastOsError("replace", role, path);
    const std::wstring temp = WidePath(tempPath, "replace", role);
    for (int attempt = 0;; ++attempt) {
        if (TakeName(temp, w)) break;
        const DWORD error = ::GetLastError();
        // A scanner or indexer holding the old file shows as a sharing violation or as access
        // denied; both pass within moments.
        if ((Transient(error) || error == ERROR_ACCESS_DENIED) && attempt < kRetries) {
            ::Sleep(kRetryMillis);
            continue;
        }
        if (existed && error == ERROR_ACCESS_DENIED) {
            ::CloseHandle(fd);
            fd = INVALID_HANDLE_VALUE;
            return WriteOldInPlace(temp, w);
        }
        ThrowOsError(error, "replace", role, path);  // Abort removes the temporary file
    }
    tempPath.clear();  // it is the target now
    const HANDLE h = fd;
    fd = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) ThrowLastOsError("close", role, path);
}

// Replacing is refused though the old file may be written (its security descriptor allows
// writing but not deleting, say): the finished text goes into the old file itself.
void AtomicOutput::Impl::WriteOldInPlace(const std::wstring& temp, const std::wstring& w) {
    fd = ::CreateFileW(temp.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (fd == INVALID_HANDLE_VALUE || !MarkForDeletion(fd, true))
        ThrowLastOsError("replace", role, path);  // Abort removes the temporary file
    tempPath.clear();                             // it goes with its handle now
    file = Open(w, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    readable = file != INVALID_HANDLE_VALUE;
    if (!readable) ThrowLastOsError("replace", role, path);
    way = Way::kInPlace;
    CommitInPlace();
}

// Gives the temporary file the target's name in one step. Not ReplaceFileW: it renames the old
// file away before the new one takes its name, and a run killed in between (seen under Wine)
// leaves no FileToWrite at all.
bool AtomicOutput::Impl::TakeName(const std::wstring& temp, const std::wstring& w) {
    return ::MoveFileExW(temp.c_str(), w.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// The old file's creation time goes to the new one, which takes its place.
void AtomicOutput::Impl::KeepCreationTime(const std::wstring& w) {
    const HANDLE current = ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (current == INVALID_HANDLE_VALUE) return;
    FILETIME created{};
    if (::GetFileTime(current, &created, nullptr, nullptr))
        ::SetFileTime(fd, &created, nullptr, nullptr);
    ::CloseHandle(current);
}

void AtomicOutput::Impl::CommitInPlace() {
    if (fd != file) {
        std::unique_ptr<char[]> block(new char[kChunk]);
        for (std::uint64_t at = 0; at < size;) {
            const auto want = static_cast<DWORD>(std::min<std::uint64_t>(kChunk, size - at));
            DWORD got = 0;
            if (!ReadAt(fd, block.get(), want, at, got)) ThrowLastOsError("write", role, path);
            if (got == 0) ThrowOsError(ERROR_HANDLE_EOF, "write", role, path);
            PutInPlace(block.get(), got, at);
            at += got;
        }
    }
    if (SizeOf(file) != size) {
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
        if (!::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end))
            ThrowLastOsError("write", role, path);
    }
    const HANDLE h = file;
    file = INVALID_HANDLE_VALUE;
    if (fd == h) fd = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) ThrowLastOsError("close", role, path);
    Abort();
}

void AtomicOutput::Impl::Abort() noexcept {
    // A temporary file still marked for deletion goes with its handle.
    if (fd != INVALID_HANDLE_VALUE && fd != file) ::CloseHandle(fd);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    fd = file = INVALID_HANDLE_VALUE;
    if (!tempPath.empty()) {  // unmarked already: a failed replacement
        if (const auto wide = Wtf8ToUtf16(tempPath))
            ::DeleteFileW(LongPath(std::wstring(wide->begin(), wide->end())).c_str());
        tempPath.clear();
    }
}

AtomicOutput::AtomicOutput(std::string_view path, std::string_view role)
    : m_pImpl(std::make_unique<Impl>(path, role)) {
    m_pImpl->Begin();
}

AtomicOutput::~AtomicOutput() = default;

void AtomicOutput::Write(const char* data, std::size_t size) {
    m_pImpl->Write(data, size);
}

bool AtomicOutput::Prepared() const {
    return m_pImpl->way == Impl::Way::kReplace ||
           (m_pImpl->way == Impl::Way::kInPlace && m_pImpl->fd != m_pImpl->file);
}

void AtomicOutput::Overwrite(std::uint64_t offset, std::string_view data) {
    m_pImpl->prepared = false;  // the text changed: compare it again
    WriteAt(m_pImpl->fd, data.data(), data.size(), offset, m_pImpl->role, m_pImpl->path);
    m_pImpl->size = std::max<std::uint64_t>(m_pImpl->size, offset + data.size());
}

bool AtomicOutput::ToStream() const {
    return false;  // not told apart here: every write goes through the aligned buffer
}

std::optional<os::FileId> AtomicOutput::TargetId() const {
    if (!m_pImpl->existed) return std::nullopt;
    return m_pImpl->id;
}

void AtomicOutput::Prepare() {
    m_pImpl->Prepare();
}

void AtomicOutput::Commit() {
    m_pImpl->Commit();
}

}  // namespace tagsmith
