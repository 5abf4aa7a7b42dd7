#pragma once

// Helpers that the Windows host files share; included by *_win32.cpp only.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fault.h"
#include "platform/file_error.h"
#include "platform/os.h"

namespace tagsmith::os::win32 {

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The byte the lock covers: the same as on POSIX, beyond any data, so that the lock (mandatory on
// Windows, for the bytes it covers) never hinders reading or writing the file.
inline constexpr std::uint64_t kFarByte = (std::uint64_t{1} << 63) - 2;

// Virus scanners, indexers and a parallel build's other runs hold files for moments at a time;
// a sharing violation is retried for about two seconds before it counts.
inline constexpr int kRetries = 40;
inline constexpr DWORD kRetryMillis = 50;

[[noreturn]] void ThrowOsError(DWORD error, std::string_view operation, std::string_view role,
                               std::string_view path);
// The FileError for GetLastError() as it stands.
[[noreturn]] void ThrowLastOsError(std::string_view operation, std::string_view role,
                                   std::string_view path);

// A path as the wide API takes it. A NUL would silently cut the path short and name another
// file, so such a path is refused; so is one that is not WTF-8, which no argument can be.
std::wstring WidePath(std::string_view path, std::string_view operation, std::string_view role);
// The one conversion of a path to the wide API's form (WidePath's, for a caller that reports no
// error): nothing when the path is not WTF-8; a NUL is kept.
std::optional<std::wstring> TryWidePath(std::string_view path);

// The form of a path that the file API takes beyond MAX_PATH: absolute (relative paths resolved
// against the current directory, ".." taken out), back slashes, and "\\?\" in front, or
// "\\?\UNC\" for a share. Devices ("\\.\NUL") and paths already in such a form stay as the
// system gives them.
std::wstring LongPath(const std::wstring& path);

HANDLE H(Handle h);
Handle FromHandle(HANDLE h);

bool Transient(DWORD error);

// CreateFileW, with a sharing violation retried for a while; the last error stays set.
HANDLE Open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
            DWORD flags = FILE_ATTRIBUTE_NORMAL);

FileId IdOfInfo(const BY_HANDLE_FILE_INFORMATION& info);

// Whether a file whose owner is owner is another's than this process's, whose token names the
// user and the default owner of new objects (the Administrators group in an elevated process):
// a file either of them owns is its own (Wine gives new files the user, whatever the default
// owner). False where the owner or both of the token's are not known (null).
bool OwnedByAnother(PSID owner, PSID user, PSID defaultOwner);

// How the output's policy tells a Windows error apart.
FileError::Kind KindOf(DWORD error);

// The fault-injection point of a primitive (see fault.h): throws the injected error (an error
// code, or std::bad_alloc), or ends the process, when the test's hook says so; returns an
// effect that the primitive acts out itself (fault::Acted), else kNone.
fault::Effect Step(const char* step, std::string_view operation, std::string_view role,
                   std::string_view path);
// The same for a primitive that gives no error: false when its call is to fail.
bool QuietStep(const char* step) noexcept;
// The same for a call whose own error the primitive handles: the error code the call is to fail
// with (as the system would give it), else 0.
DWORD CallStep(const char* step);

}  // namespace tagsmith::os::win32
