#pragma once

// The operating-system calls that the files rest on: one set of primitives, implemented per host
// in the *_<host>.cpp files of this folder (os_, path_, temp_file_, file_lock_, disk_). Which of
// them a run uses, in what order and what a failure means is decided above them (src/output,
// src/buildnumber); a primitive decides only how its host does the one thing it names (a sharing
// violation retried on Windows, the lock's wait and its notice, a temporary file's name and the
// removal of one a run left that ended, the named copy where no unnamed file can be linked in,
// LockedFile's probe for writing on Windows). A call that fails throws FileError naming the
// operation, the file's role and its path, with the failure's kind, unless it says what it gives
// instead (the noexcept ones, Describe, OpenIfPresent, TryLockExclusive, CopyMetadata, Reserve,
// StillNames, CurrentDirectory). Besides the output policy, the build-number file and the text
// files use it, the frame asks Inspect what paths name, and the rewrite takes kLineEnd.

#include <cstddef>
#include <cstdint>
#include <memory>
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

// ---- Handles --------------------------------------------------------------------------------

Handle OpenForReading(std::string_view path, std::string_view role);
// Opens a file for reading without hindering other programs that use it: the old output,
// compared with the new text.
Handle OpenShared(std::string_view path, std::string_view role);
// Opens an existing file for writing from its first byte; neither creates nor empties it.
Handle OpenExistingForWriting(std::string_view path, std::string_view role);
// Opens an existing regular file for reading and writing, to be changed in place; shared with
// other programs that read or write it (a log viewer), as an editor's save would be. A file this
// user may write but not read is opened for writing only: readable says which.
Handle OpenForUpdate(std::string_view path, std::string_view role, bool& readable);
// Opens what a path names for writing bytes as they come (a device, a FIFO), creating a regular
// file where none is.
Handle OpenStream(std::string_view path, std::string_view role);
// Reads up to size bytes; 0 at the end of the file.
std::size_t Read(Handle h, char* buffer, std::size_t size, std::string_view role,
                 std::string_view path);
void WriteAll(Handle h, const char* data, std::size_t size, std::string_view role,
              std::string_view path);
// Reads up to size bytes at offset, fewer only at the end of the file.
std::size_t ReadAt(Handle h, char* buffer, std::size_t size, std::uint64_t offset,
                   std::string_view role, std::string_view path);
void WriteAt(Handle h, const char* data, std::size_t size, std::uint64_t offset,
             std::string_view role, std::string_view path);
std::uint64_t SizeOf(Handle h, std::string_view role, std::string_view path);
void SetLength(Handle h, std::uint64_t size, std::string_view role, std::string_view path);
// Cuts the file to size bytes and puts the place WriteAll writes at there: bytes written since
// are taken back, and the next write follows the first size bytes.
void CutTo(Handle h, std::uint64_t size, std::string_view role, std::string_view path);
void Close(Handle h, std::string_view role, std::string_view path);
void CloseQuietly(Handle h) noexcept;

// Closes a handle when it goes, unless it was closed first and h set to kNoHandle.
struct ScopedHandle {
    explicit ScopedHandle(Handle handle) : h(handle) {}
    ~ScopedHandle() { CloseQuietly(h); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    Handle h;
};

// ---- What a path names ----------------------------------------------------------------------

enum class Kind {
    kMissing,
    kRegular,
    kDirectory,
    kStream,  // a device, a FIFO, a pipe, a socket: bytes go out as they come
};

struct Node {
    Kind kind = Kind::kMissing;
    FileId id;
    std::uint64_t size = 0;
    std::uint32_t links = 1;
    // When its content last changed, in the host's ticks (nanoseconds on POSIX, 100 ns on
    // Windows); 0 where the system does not say. Two names of one file show the same.
    std::int64_t modified = 0;
    std::uint32_t mode = 0;  // POSIX: the permission and set-id bits; Windows: the attributes
    bool link = false;       // the path is a symbolic link; the rest describes the file it names
    std::string target;      // the name a new file would take: the path, or the link's target
    // Facts only POSIX hosts report, false on Windows: its files and directories have no
    // append-only or immutable flags (a read-only file is refused by RefuseIfUnwritable, which
    // asks the system itself).
    bool sealed = false;           // append-only or immutable: it takes no new text at all
    bool sealedDirectory = false;  // its directory takes new names but lets none go
    // Owned by another user or group than this process can give a file (root: never); on Windows
    // owned by another than the token's user or default owner (an elevated process's
    // Administrators). False where the owner cannot be read (FAT, a share that does not say).
    bool foreign = false;
    // A descriptor this process was started with that the path names (/dev/stdout): the
    // caller's, borrowed for the run and never closed here.
    Handle borrowed = kNoHandle;
};

// Inspects what path names, without opening it for reading or writing. A path that names a
// descriptor this process was not given fails as a shell would (bad file descriptor).
Node Inspect(std::string_view path, std::string_view role);

// The directory part of a path as written, without the last separator: "gen" for
// "gen/version.h", "" for a bare name.
std::string ParentOf(std::string_view path);
// Whether the path is looked up from the current directory.
bool IsRelative(std::string_view path);
// Whether the path names a descriptor this process holds (/dev/stdin, /dev/fd/N), whose file a
// new open may share a position with rather than read from its start; false on Windows, whose
// paths name no handle of the process.
bool NamesOwnDescriptor(std::string_view path);
// The current directory, or "" when the system cannot say.
std::string CurrentDirectory();

// Fails as opening the file for writing would, where this user may not write it (a read-only,
// append-only or immutable file; on Windows also one another program holds), so that nothing is
// made for it.
void RefuseIfUnwritable(std::string_view path, const Node& node, std::string_view role);
// Creates a new file where none is, for a text that goes in as it comes (a directory that lets
// no temporary file be renamed).
Handle CreateNew(std::string_view path, std::string_view role);

// What a reader needs to know of the file h: its identity, and its size for a regular file (a
// good first buffer size for reading the whole of it). One system call.
struct FileFacts {
    FileId id;
    std::optional<std::uint64_t> regularSize;
    std::int64_t modified = 0;  // as Node::modified
};
FileFacts Describe(Handle h);
// OpenForReading, and Describe of what it opened: where the host looks at the file to refuse a
// directory, that look serves for both.
Handle OpenForReading(std::string_view path, std::string_view role, FileFacts& facts);

// ---- A new file beside a target, and taking the target's name ----------------------------------

struct TempFile {
    Handle handle = kNoHandle;
    std::string name;  // empty while it has none (Linux's O_TMPFILE)
    bool named = false;
};
// A new empty file in the directory of target, open for reading and writing, that disappears by
// itself if the run dies before GiveName where the host can do that (Linux's O_TMPFILE, Windows'
// delete-on-close mark); mode: the permission bits to create it with (POSIX).
TempFile CreateTemp(std::string_view target, std::uint32_t mode, std::string_view role,
                    std::string_view path);
// Gives the temporary file a name beside target, so that Replace can move it; a no-op where it
// has one. Fails before anything of the target changes (a name too long, no room in the
// directory).
void GiveName(TempFile& temp, std::string_view target, std::string_view role,
              std::string_view path);
// Gives the temporary file the owner, mode, access lists, extended attributes and inode flags (on
// Windows: the attributes, the explicit DACL and the creation time) of the old file, open as old,
// and takes away what the directory gave it and the old file lacked. False when something could not
// be carried over exactly (on Windows also when the old file has alternate data streams): a new
// file would then not look like the old one.
bool CopyMetadata(const TempFile& temp, Handle old, const Node& node);
// The metadata a new output gets where it has none to copy: what a new file gets (on POSIX the
// mode 0666 and the umask give).
void FreshMetadata(const TempFile& temp, std::string_view role, std::string_view path);
// Moves the named temporary file to target in one step, replacing what is there; it is the
// target then. Refused (kind kRefused or kInUse) where the system will not let the old name go.
void Replace(TempFile& temp, std::string_view target, std::string_view role, std::string_view path);
// Takes the name away from a temporary file that stays open as scratch space.
void DropName(TempFile& temp) noexcept;
// Closes a temporary file and removes it, if it is still one.
void Discard(TempFile& temp) noexcept;
// After an in-place write: the set-id bits that a write cleared come back, where the host has
// them.
void KeepMode(Handle h, const Node& old) noexcept;

// ---- Journals: files that outlive a run that ends early -----------------------------------------

// Opens an existing file for reading and writing; kNoHandle where no file has that name.
Handle OpenIfPresent(std::string_view path, std::string_view role);
// Creates a file that did not exist, open for reading and writing, with the permission bits mode
// (POSIX) and shared with other programs that read, write or remove it (Windows).
Handle CreateExclusive(std::string_view path, std::uint32_t mode, std::string_view role);
// Takes, without waiting, the lock on a far byte of h that LockedFile takes: true when this
// process has it now, false while another holds it. It ends when the handle closes, also when the
// process is killed.
bool TryLockExclusive(Handle h, std::string_view role, std::string_view path);
// Writes what the system holds of h to the device.
void Sync(Handle h, std::string_view role, std::string_view path);
// Makes room on the device for the bytes of h from `from` up to size, without changing its
// length or its bytes, so that writes there need no further room. False where the file system
// cannot promise room ahead of the writes.
bool Reserve(Handle h, std::uint64_t from, std::uint64_t size, std::string_view role,
             std::string_view path);
// Removes a file's name.
void Remove(std::string_view path, std::string_view role);
// Removes the name of the file open as h, path, and closes h, with no moment between in which
// another process could open the file by that name and find it unlocked (on Windows the deletion
// is marked on the handle, and the name goes with it). On failure h stays open.
void RemoveAndClose(Handle h, std::string_view path, std::string_view role);
// Whether path (not followed, if a link) names the file open as h: false once another file has
// taken the name, or none has it.
bool StillNames(std::string_view path, Handle h);

// What the file system under h does with an overwrite.
struct VolumeFacts {
    bool copyOnWrite = false;  // an overwritten block takes new room (btrfs, ZFS, ReFS)
    std::uint64_t freeBytes = 0;
    // Whether a file's identity (FileId) tells it from every other: not where a FUSE driver or a
    // network share makes identities up, which may give one file two.
    bool identities = true;
};
VolumeFacts VolumeOf(Handle h, std::string_view role, std::string_view path);

// ---- The end of a run on request ------------------------------------------------------------

// While in scope, a request to end the run (SIGINT, SIGTERM, SIGHUP; Ctrl+C or Ctrl+Break on
// Windows) is deferred; it takes effect, with its usual status, when the last of them goes.
class DeferredEndRequests {
  public:
    DeferredEndRequests();
    ~DeferredEndRequests();
    DeferredEndRequests(const DeferredEndRequests&) = delete;
    DeferredEndRequests& operator=(const DeferredEndRequests&) = delete;
};

// ---- The lock that runs take turns on ---------------------------------------------------------

// The process that holds a lock this process waits for, as far as the system says.
struct LockHolder {
    std::uint64_t pid = 0;
    std::string program;  // its program's name, where the system says; else empty
    // The lock is the process's own (a POSIX record lock: fcntl, lockf), not one of an open file
    // that other processes may share.
    bool ownedByProcess = false;
};

// The process that started this one; 0 where the system does not say.
std::uint64_t ParentProcess();

// A file kept open and locked for this run, so that other runs wait for it: the build-number
// file. It never hinders this process's use of the handle. A device or FIFO is neither locked
// nor kept open (handle kNoHandle). onWait is called at the first attempt that finds the lock held
// (first true), and, the wait being silent for about a second, once more (first false); each time
// with the holder where the system names it. A FileError it throws ends the wait.
class LockedFile {
  public:
    using WaitNotice = void (*)(std::string_view path, std::string_view role,
                                const std::optional<LockHolder>& holder, bool first);
    LockedFile(std::string_view path, std::string_view role, WaitNotice onWait = nullptr);
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // The handle to read with.
    Handle Get() const { return m_hFile; }
    // The file locked, as it was when the lock was taken.
    std::optional<FileId> Id() const { return m_Id; }
    // Its size once the lock was held (a file, not a device): as far as a read need go.
    std::optional<std::uint64_t> Size() const { return m_nSize; }
    // Whether this run may write the file.
    bool Writable() const { return m_bWritable; }
    // The handle to write with (it may read too), kNoHandle when the file may only be read.
    // Windows opens it at the first call, so that programs that let others only read may read
    // the file during the turn until then.
    Handle Writer() const;
    // Whether the lock keeps another file from taking its name (Windows: opened without sharing
    // its deletion); then an output that is this file is written in place.
    bool PinsName() const;

  private:
    Handle m_hFile = kNoHandle;
    std::optional<FileId> m_Id;
    std::optional<std::uint64_t> m_nSize;
    bool m_bWritable = false;
    // What the host keeps besides, defined in file_lock_<host>.cpp (Windows: the handle
    // Writer() opens, what it needs to open it, and the mutex the runs take turns on).
    struct HostPart;
    std::unique_ptr<HostPart> m_pHost;
};

// ---- Pages ------------------------------------------------------------------------------------

// Page-aligned memory for file buffers, straight from the OS: pages that are never touched cost
// no memory, and growing a block need not copy it. Failure throws std::bad_alloc.
char* AllocatePages(std::size_t size);
// Grows a block from AllocatePages to newSize, keeping its first keep bytes; it may move.
char* GrowPages(char* block, std::size_t oldSize, std::size_t newSize, std::size_t keep);
void FreePages(char* block, std::size_t size) noexcept;

}  // namespace tagsmith::os
