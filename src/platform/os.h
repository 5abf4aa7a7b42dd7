#pragma once

// The operating-system calls that the text files rest on. The implementation for each host lives
// in os_<host>.cpp; nothing of the tool outside platform/ includes this header. Every call that
// fails throws FileError naming the operation, the file's role and its path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tagsmith::os {

using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// The system's own words for an error number: errno's on POSIX, a Windows error code's there.
std::string ErrorText(int error);

// Identity of a file of the file system, whatever path names it.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// What "\n" becomes in a written text file: CR LF on Windows, as its text files have it.
#if defined(_WIN32)
inline constexpr char kLineEnd[] = "\r\n";
#else
inline constexpr char kLineEnd[] = "\n";
#endif

Handle OpenForReading(std::string_view path, std::string_view role);
// Opens an existing file for writing from its first byte; neither creates nor empties it.
Handle OpenExistingForWriting(std::string_view path, std::string_view role);
// Reads up to size bytes; 0 at the end of the file.
std::size_t Read(Handle h, char* buffer, std::size_t size, std::string_view role,
                 std::string_view path);
void WriteAll(Handle h, const char* data, std::size_t size, std::string_view role,
              std::string_view path);
void Close(Handle h, std::string_view role, std::string_view path);
void CloseQuietly(Handle h) noexcept;

FileId IdOf(Handle h);
// Identity of the file a path names (links followed), or nothing when it names none.
std::optional<FileId> IdOfPath(std::string_view path);
// What a reader needs to know of the file h: its identity, and its size for a regular file (a
// good first buffer size for reading the whole of it). One system call.
struct FileFacts {
    FileId id;
    std::optional<std::uint64_t> regularSize;
};
FileFacts Describe(Handle h);

// Page-aligned memory for file buffers, straight from the OS: pages that are never touched cost
// no memory, and growing a block need not copy it. Failure throws std::bad_alloc.
char* AllocatePages(std::size_t size);
// Grows a block from AllocatePages to newSize, keeping its first keep bytes; it may move.
char* GrowPages(char* block, std::size_t oldSize, std::size_t newSize, std::size_t keep);
void FreePages(char* block, std::size_t size) noexcept;

}  // namespace tagsmith::os
