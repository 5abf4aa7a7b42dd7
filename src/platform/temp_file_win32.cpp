// Windows: a new file beside a target that takes its name, and its metadata (see os.h).

#include <aclapi.h>

#include <string>

#include "platform/fault.h"
#include "platform/file_error.h"
#include "platform/os.h"
#include "platform/signals.h"
#include "platform/win32.h"

namespace tagsmith::os {

using namespace win32;

namespace {

// The part of a path before its file name: through the last separator, or the drive ("C:").
std::string DirectoryPrefix(std::string_view path) {
    const auto cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? std::string() : std::string(path.substr(0, cut + 1));
}

// Marks a file for deletion when its handle closes, also when the run is killed, or takes the
// mark away.
bool MarkForDeletion(HANDLE h, bool gone) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = gone ? TRUE : FALSE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// ---- Metadata -------------------------------------------------------------------------------

// Whether the file has data streams besides its unnamed one, which a new file would lack.
bool HasNamedStreams(const std::string& target) {
    const std::wstring w = TryWidePath(target).value_or(std::wstring());
    WIN32_FIND_STREAM_DATA data{};
    const HANDLE find = ::FindFirstStreamW(w.c_str(), FindStreamInfoStandard, &data, 0);
    if (find == INVALID_HANDLE_VALUE) return false;  // none, or a file system without streams
    bool named = false;
    do {
        named = named || std::wstring(data.cStreamName) != L"::$DATA";
    } while (!named && ::FindNextStreamW(find, &data));
    ::FindClose(find);
    return named;
}

// Gives the new file the old one's DACL where that was set on the file itself (explicit
// entries, or protected from inheritance); an inherited one comes with the directory anyway.
bool CopyExplicitDacl(HANDLE from, HANDLE to) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                          nullptr, &sd) != ERROR_SUCCESS)
        return true;  // nothing to read: nothing to carry over
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    bool explicitDacl =
        ::GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED);
    for (DWORD i = 0; dacl && !explicitDacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (::GetAce(dacl, i, &ace))
            explicitDacl = !(static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE);
    }
    bool ok = true;
    if (explicitDacl) {
        const SECURITY_INFORMATION what =
            DACL_SECURITY_INFORMATION |
            ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                           : UNPROTECTED_DACL_SECURITY_INFORMATION);
        ok = ::SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr) ==
             ERROR_SUCCESS;
    }
    ::LocalFree(sd);
    return ok;
}

// Removes a file of this name that no live run holds: one a run left when it ended between taking
// the deletion mark away and the rename. A live run's file shares nothing but its deletion, so
// it cannot be opened to be read. True when the name is free now.
bool RemoveIfLeftOver(const std::wstring& name) {
    const HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | DELETE, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    const bool gone = MarkForDeletion(h, true);
    ::CloseHandle(h);
    return gone;
}

}  // namespace

TempFile CreateTemp(std::string_view target, std::uint32_t, std::string_view role,
                    std::string_view path) {
    Step("create temporary", "create", role, path);
    const std::string dir = DirectoryPrefix(target);
    const std::string prefix = dir + ".tagsmith-" + std::to_string(::GetCurrentProcessId()) + "-";
    // First the name the next run for this target looks at, as on POSIX; another where a live run
    // has that one.
    const std::string mine = dir + ".tagsmith-new-" + std::string(target.substr(dir.size()));
    bool leftOverTried = false;
    CatchEndRequests();
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        TempFile temp;
        temp.name = attempt == 0 || (attempt == 1 && leftOverTried)
                        ? mine
                        : prefix + std::to_string(::GetTickCount64() + attempt) + ".tmp";
        const std::wstring w = WidePath(temp.name, "create", role);
        // Read back for the comparison, so opened for reading too; shared for deletion only, so
        // that it can take the target's name while this handle holds it.
        const HANDLE h =
            ::CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                          FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            const bool exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
            if (attempt == 0 && exists) leftOverTried = RemoveIfLeftOver(w);
            // A name too long for the usual kind of name may still leave room for a shorter one.
            const bool tooLong = error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_NAME;
            if (exists || (attempt == 0 && tooLong)) continue;
            ThrowOsError(error, "create", role, path);
        }
        // Gone with its handle, also when the run is killed, until Replace takes the mark away.
        if (!MarkForDeletion(h, true)) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(h);
            ::DeleteFileW(w.c_str());
            ThrowOsError(error, "create", role, path);
        }
        temp.handle = FromHandle(h);
        return temp;
    }
    ThrowOsError(ERROR_FILE_EXISTS, "create", role, path);
}

void GiveName(TempFile&, std::string_view target, std::string_view role, std::string_view path) {
    // It has its name from the start. What is checked here is that the target's name can go:
    // a program holding the file without sharing its deletion would refuse the move.
    Step("name temporary", "create", role, path);
    const std::wstring w = WidePath(target, "replace", role);
    const HANDLE h =
        ::CreateFileW(w.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) ThrowOsError(error, "replace", role, path);
}

bool CopyMetadata(const TempFile& temp, Handle old, const Node& node) {
    if (!QuietStep("copy metadata")) return false;
    const HANDLE to = H(temp.handle);
    const HANDLE from = H(old);
    if (HasNamedStreams(node.target)) return false;  // in place, they stay
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic{};  // times left 0: unchanged
    basic.FileAttributes = (node.mode & kKept) ? node.mode & kKept : FILE_ATTRIBUTE_NORMAL;
    FILETIME created{};
    if (::GetFileTime(from, &created, nullptr, nullptr)) {
        basic.CreationTime.LowPart = created.dwLowDateTime;
        basic.CreationTime.HighPart = static_cast<LONG>(created.dwHighDateTime);
    }
    if (!::SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic)) return false;
    return CopyExplicitDacl(from, to);
}

void FreshMetadata(const TempFile&, std::string_view role, std::string_view path) {
    Step("fresh metadata", "create", role, path);
    // A new file has what the directory gives it.
}

void Replace(TempFile& temp, std::string_view target, std::string_view role,
             std::string_view path) {
    Step("replace", "replace", role, path);
    const DeferredEndRequests deferred;
    const HANDLE h = H(temp.handle);
    // The mark goes only right before the new name comes, the handle still open: a run killed
    // any earlier leaves no temporary file.
    if (!MarkForDeletion(h, false)) ThrowLastOsError("replace", role, path);
    const std::wstring from = WidePath(temp.name, "replace", role);
    const std::wstring to = WidePath(target, "replace", role);
    for (int attempt = 0;; ++attempt) {
        // Not ReplaceFileW: it renames the old file away before the new one takes its name, and
        // a run killed in between (seen under Wine) leaves no file at all.
        if (::MoveFileExW(from.c_str(), to.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            ForgetOnEnd(temp.name.c_str());
            temp.name.clear();  // it is the target now
            return;
        }
        const DWORD error = ::GetLastError();
        // A scanner or indexer holding the old file shows as a sharing violation or as access
        // denied; both pass within moments.
        if ((Transient(error) || error == ERROR_ACCESS_DENIED) && attempt < kRetries) {
            ::Sleep(kRetryMillis);
            continue;
        }
        MarkForDeletion(h, true);
        ThrowOsError(error, "replace", role, path);
    }
}

void DropName(TempFile& temp) noexcept {
    (void)QuietStep("unname");  // nothing to call: the mark stays
    temp.named = false;         // still marked for deletion: it goes with its handle
}

void Discard(TempFile& temp) noexcept {
    (void)QuietStep("discard");  // the close that deletes it is not refused
    CloseQuietly(temp.handle);   // a file still marked for deletion goes with it
    ForgetOnEnd(temp.name.c_str());
    temp.handle = kNoHandle;
    temp.name.clear();
    temp.named = false;
}

void KeepMode(Handle, const Node&) noexcept {
    (void)QuietStep("keep mode");
    // Windows has no set-id bits for a write to clear.
}

}  // namespace tagsmith::os
