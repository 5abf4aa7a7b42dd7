#pragma once

// Helpers that the POSIX host files share; included by *_posix.cpp only.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/fault.h"
#include "platform/file_error.h"
#include "platform/os.h"

namespace tagsmith::os::posix {

// A path as the OS takes it. A NUL byte would silently cut the path short and name another file,
// so such a path is refused.
std::string CPath(std::string_view path, std::string_view operation, std::string_view role);

// open() with O_CLOEXEC, retried when a signal interrupts it.
int OpenRetrying(const char* path, int flags, mode_t mode = 0);

FileId IdOfStat(const struct stat& st);

// The byte the run's locks cover, far beyond any data, as an fcntl range of the given type.
struct flock FarByte(short type);
// When the file's content last changed, in nanoseconds.
std::int64_t ModifiedOf(const struct stat& st);

// The directory part of a path: "." for a bare name.
std::string DirectoryOf(const std::string& path);

// This process's effective user and group, asked once.
uid_t EffectiveUser();
gid_t EffectiveGroup();

// How the output's policy tells an errno apart.
FileError::Kind KindOf(int error);

[[noreturn]] void ThrowError(int error, std::string_view operation, std::string_view role,
                             std::string_view path);
// The FileError for errno as it stands.
[[noreturn]] void ThrowLastOsError(std::string_view operation, std::string_view role,
                                   std::string_view path);

// The fault-injection point of a primitive (see fault.h): throws the injected error (an error
// number, or std::bad_alloc), or ends the process, when the test's hook says so; returns an
// effect that the primitive acts out itself (fault::Acted), else kNone.
fault::Effect Step(const char* step, std::string_view operation, std::string_view role,
                   std::string_view path);
// The same for a primitive that gives no error: false when its call is to fail.
bool QuietStep(const char* step) noexcept;

}  // namespace tagsmith::os::posix
