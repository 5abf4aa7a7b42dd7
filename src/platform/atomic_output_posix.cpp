// POSIX: how an output file is built aside and put in place (see atomic_output.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/atomic_output.h"
#include "platform/file_error.h"
#include "platform/page_buffer.h"
#include "platform/posix.h"

namespace tagsmith {

using namespace os::posix;

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

// ---- Signals that end a run on request -------------------------------------------------------

// The name of this run's temporary file while it has one. The handler removes it and ends the
// run as the signal would have.
std::atomic<const char*> g_pTempName{nullptr};
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RemoveTempAndEnd(int sig) {
    if (const char* name = g_pTempName.load()) ::unlink(name);
    ::raise(sig);  // SA_RESETHAND put the default action back: it acts once the handler returns
}

void CatchEndSignals() {
    static bool caught = false;
    if (caught) return;
    caught = true;
    for (const int sig : kEndSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup
        struct sigaction sa {};
        sa.sa_handler = RemoveTempAndEnd;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        for (const int other : kEndSignals) sigaddset(&sa.sa_mask, other);
        ::sigaction(sig, &sa, nullptr);
    }
}

// Holds those signals back while in scope, for steps that must not be cut in two.
class HeldSignals {
  public:
    HeldSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : kEndSignals) sigaddset(&set, sig);
        ::sigprocmask(SIG_BLOCK, &set, &m_Old);
    }
    ~HeldSignals() { ::sigprocmask(SIG_SETMASK, &m_Old, nullptr); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

  private:
    sigset_t m_Old;
};

// ---- Small file helpers -------------------------------------------------------------------------

// Page-aligned scratch memory for n bytes at most, up to limit: reads into it run several times
// faster than into a block that is not aligned.
struct Pages {
    Pages(std::uint64_t n, std::size_t limit) { buffer.Grow(PageBuffer::SizeFor(n, limit), 0); }
    char* Data() const { return buffer.Data(); }
    PageBuffer buffer;
};

// Reads up to size bytes at offset; fewer only at the end of the file. -1 on failure.
ssize_t ReadAt(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Whether the first size bytes of a and b are equal and b holds no more.
bool SameContent(int a, int b, std::uint64_t size) {
    struct stat st {};
    if (::fstat(b, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size) return false;
    const Pages bufA(size, kChunk), bufB(size, kChunk);
    for (std::uint64_t offset = 0; offset < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - offset));
        const ssize_t ra = ReadAt(a, bufA.Data(), want, offset);
        const ssize_t rb = ReadAt(b, bufB.Data(), want, offset);
        if (ra != static_cast<ssize_t>(want) || rb != ra) return false;
        if (std::memcmp(bufA.Data(), bufB.Data(), want) != 0) return false;
        offset += want;
    }
    return true;
}

bool InOwnGroups(gid_t gid) {
    if (gid == ::getegid()) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    return std::find(groups.begin(), groups.begin() + std::max(got, 0), gid) !=
           groups.begin() + std::max(got, 0);
}

// Whether a new file can stand in for this one and look the same: it is the file's only name,
// and this process can give a new file the owner and group (and so the set-id bits).
bool Replaceable(const struct stat& st) {
    if (st.st_nlink != 1) return false;
    if (::geteuid() == 0) return true;
    return st.st_uid == ::geteuid() && InOwnGroups(st.st_gid);
}

mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The descriptor of this process that a path names (/dev/stdout, /dev/fd/N, /proc/self/fd/N):
// opening such a path anew would start a new file position and lose the shell's redirection.
int NamedDescriptor(std::string_view path) {
    int fd = -1;
    if (path == "/dev/stdin") fd = 0;
    if (path == "/dev/stdout") fd = 1;
    if (path == "/dev/stderr") fd = 2;
    for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (path.substr(0, prefix.size()) != prefix) continue;
        const std::string_view digits = path.substr(prefix.size());
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            return -1;
        fd = std::atoi(std::string(digits).c_str());
    }
    return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0 ? fd : -1;
}

// A new file in dir without a name (Linux's O_TMPFILE), with mode as open gives it (the umask
// applied): nothing is left if the run dies. Naming it later goes through /proc/self/fd, so it
// is used only where that exists. -1 where unsupported.
int OpenUnnamed(const std::string& dir, mode_t mode) {
#if defined(O_TMPFILE)
    if (::access("/proc/self/fd", X_OK) == 0)
        return OpenRetrying(dir.c_str(), O_TMPFILE | O_RDWR, mode);
#endif
    (void)dir;
    (void)mode;
    return -1;
}

// A new hidden file in dir with a fresh name; -1 with errno set on failure.
int OpenNamed(const std::string& dir, std::string& name) {
    std::string pattern = dir + "/.tagsmith-XXXXXX";
    int fd;
    do {
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) name = pattern;
    return fd;
}

// Room for a finished text that will be copied into a file rather than renamed: beside the file
// (the same file system, so space is likely), else in /tmp. It never has a name for long. -1 when
// no room is to be had: the text is then written into the file as it comes.
int OpenScratch(const std::string& dir) {
    for (const std::string& where : {dir, std::string("/tmp")}) {
        int fd = OpenUnnamed(where, 0600);
        if (fd >= 0) return fd;
        std::string name;
        fd = OpenNamed(where, name);
        if (fd >= 0) {
            ::unlink(name.c_str());
            return fd;
        }
    }
    return -1;
}

}  // namespace

// ---- The state of one output -------------------------------------------------------------------

struct AtomicOutput::Impl {
    enum class Way {
        kThrough,  // a device, FIFO or held descriptor: bytes go out as they come
        kReplace,  // a new file takes the target's name
        kInPlace,  // the finished text is copied into the file itself
    };

    Impl(std::string_view p, std::string_view r) : path(p), role(r) {}
    ~Impl() { Abort(); }

    void Begin();
    void BeginNew(int statError, bool link);
    void BeginExisting(const struct stat& st, bool link);
    void BeginInPlace();
    void OpenThrough(int flags);
    int OpenBeside();

    void Write(const char* data, std::size_t n);
    int WriteAside(const char*& data, std::size_t& n);
    void WriteStraightIn();
    void OpenOld();
    void PutInPlace(const char* data, std::size_t n, std::uint64_t at);
    void Overwrite(std::uint64_t offset, std::string_view data);
    void Commit();
    void Prepare();
    void CommitReplace();
    bool TakeOwnerAndMode();
    bool Identical();
    bool Rename();
    int GiveName();
    void SwitchToInPlace();
    void CommitInPlace();
    void CopyScratch();
    void Abort() noexcept;
    void ForgetName() noexcept;

    std::string path;
    std::string role;
    Way way = Way::kThrough;
    std::string target;      // the name the new file takes: the path with links resolved
    int fd = -1;             // where the text goes: a temporary file, or the file itself
    int file = -1;           // in place: the file itself, open for writing
    bool readable = false;   // in place: file is open for reading too
    std::string tempName;    // the temporary file's name while it has one
    bool unnamed = false;    // the temporary file has no name yet
    bool modeGiven = false;  // a new file's mode came with the temporary file
    bool existed = false;
    struct stat old {};              // the file as it was found
    std::uint64_t size = 0;          // bytes of the text so far
    bool differs = false;            // in place: a byte differs from the old file
    std::uint64_t position = 0;      // in place: the file's offset
    bool prepared = false;           // replace: keepable and unchanged are known
    bool keepable = false;           // replace: the new file has the old one's owner and mode
    bool unchanged = false;          // replace: the text equals the old file's
    std::unique_ptr<Pages> compare;  // in place: the old bytes being compared
};

void AtomicOutput::Impl::Begin() {
    const std::string p = CPath(path, "create", role);
    if (p.empty()) ThrowError(ENOENT, "create", role, path);  // before the input is read
    if (const int held = NamedDescriptor(p); held >= 0) {
        fd = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
        if (fd < 0 || ::fstat(fd, &old) != 0) ThrowLastOsError("create", role, path);
        existed = true;
        return;
    }
    // The link itself first: most outputs are no link, and need no second look.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return BeginNew(errno, false);
    const bool link = S_ISLNK(st.st_mode);
    if (link && ::stat(p.c_str(), &st) != 0) return BeginNew(errno, true);
    if (S_ISDIR(st.st_mode)) ThrowError(EISDIR, "create", role, path);
    if (!S_ISREG(st.st_mode)) {
        old = st;
        existed = true;
        return OpenThrough(0);
    }
    BeginExisting(st, link);
}

void AtomicOutput::Impl::BeginNew(int statError, bool link) {
    if (statError == ENOENT && link)
        return OpenThrough(O_CREAT | O_TRUNC);  // a dangling link: the file it names is made
    if (statError != ENOENT) ThrowError(statError, "create", role, path);
    target = path;
    if (const int error = OpenBeside(); error != 0) ThrowError(error, "create", role, path);
    way = Way::kReplace;
}

void AtomicOutput::Impl::BeginExisting(const struct stat& st, bool link) {
    // Refuse a file the user may not write before anything is made, as opening it would.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        ThrowLastOsError("create", role, path);
    old = st;
    existed = true;
    target = path;
    if (link) {
        // The file the link points to is replaced; the link stays.
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
        if (!real) ThrowLastOsError("create", role, path);
        target = real.get();
    }
    if (Replaceable(st) && OpenBeside() == 0) {
        way = Way::kReplace;
        return;
    }
    BeginInPlace();
}

void AtomicOutput::Impl::BeginInPlace() {
    file = OpenRetrying(path.c_str(), O_RDWR | O_NOCTTY);
    readable = file >= 0;
    if (file < 0 && errno == EACCES) file = OpenRetrying(path.c_str(), O_WRONLY | O_NOCTTY);
    if (file < 0) ThrowLastOsError("create", role, path);
    fd = OpenScratch(DirectoryOf(target));
    if (fd < 0) fd = file;  // no room anywhere: the text goes into the file as it comes
    way = Way::kInPlace;
}

void AtomicOutput::Impl::OpenThrough(int flags) {
    fd = OpenRetrying(path.c_str(), O_WRONLY | O_NOCTTY | flags, 0666);
    if (fd < 0) ThrowLastOsError("create", role, path);
}

// A temporary file beside the target, which can take its name; 0, or the reason there is none.
int AtomicOutput::Impl::OpenBeside() {
    const std::string dir = DirectoryOf(target);
    fd = OpenUnnamed(dir, existed ? old.st_mode & 0777 : 0666);
    unnamed = fd >= 0;
    modeGiven = unnamed && !existed;
    if (unnamed) return 0;
    CatchEndSignals();
    const HeldSignals held;  // the name is known to the handler from the moment it exists
    fd = OpenNamed(dir, tempName);
    if (fd < 0) return errno;
    g_pTempName.store(tempName.c_str());
    return 0;
}

void AtomicOutput::Impl::Write(const char* data, std::size_t n) {
    if (way == Way::kInPlace && fd == file) {
        PutInPlace(data, n, size);
        size += n;
        return;
    }
    const int error = WriteAside(data, n);
    if (error == 0) return;
    // A disk with no room for a second copy of the text: an existing file still takes it in
    // place, as a plain write would, without the promise of the copy aside.
    if (way == Way::kThrough || !existed || (error != ENOSPC && error != EDQUOT))
        ThrowError(error, "write", role, path);
    WriteStraightIn();
    Write(data, n);
}

// Appends to the temporary file (or the stream); 0, or the error. What went out counts in size,
// so that a failure leaves the rest to write.
int AtomicOutput::Impl::WriteAside(const char*& data, std::size_t& n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        data += put;
        n -= static_cast<std::size_t>(put);
        size += static_cast<std::uint64_t>(put);
    }
    return 0;
}

// The text so far goes from the temporary file into the old file itself, and the rest follows
// it there as it comes.
void AtomicOutput::Impl::WriteStraightIn() {
    if (way == Way::kReplace) {
        if (!tempName.empty()) {
            ::unlink(tempName.c_str());  // the descriptor keeps the text
            ForgetName();
        }
        OpenOld();
    }
    CopyScratch();
    ::close(fd);  // the space it held is free again
    fd = file;
    way = Way::kInPlace;
}

void AtomicOutput::Impl::OpenOld() {
    file = OpenRetrying(path.c_str(), O_RDWR | O_NOCTTY);
    readable = file >= 0;
    if (file < 0 && errno == EACCES) file = OpenRetrying(path.c_str(), O_WRONLY | O_NOCTTY);
    if (file < 0) ThrowLastOsError("write", role, path);
}

// Writes into the file itself at offset, skipping a start that already stands there, so that an
// identical text changes nothing, timestamp included.
void AtomicOutput::Impl::PutInPlace(const char* data, std::size_t n, std::uint64_t at) {
    if (!differs && readable) {
        if (!compare) compare = std::make_unique<Pages>(old.st_size, kChunk);
        while (n > 0) {
            const std::size_t want = std::min(n, compare->buffer.Size());
            const ssize_t got = ReadAt(file, compare->Data(), want, at);
            if (got != static_cast<ssize_t>(want) || std::memcmp(compare->Data(), data, want) != 0)
                break;
            data += want;
            n -= want;
            at += want;
        }
        if (n == 0) return;
    }
    differs = true;
    // Sequential writes where possible: some files (in /proc, say) take no positioned write, and
    // then say why they take none.
    if (at != position && ::lseek(file, static_cast<off_t>(at), SEEK_SET) < 0)
        ThrowLastOsError("write", role, path);
    os::WriteAll(file, data, n, role, path);
    position = at + n;
}

void AtomicOutput::Impl::Overwrite(std::uint64_t offset, std::string_view data) {
    prepared = false;  // the text changed: compare it again
    WriteAllAt(fd, data.data(), data.size(), offset, role, path);
    size = std::max<std::uint64_t>(size, offset + data.size());
}

void AtomicOutput::Impl::Commit() {
    switch (way) {
        case Way::kThrough: {
            const int h = fd;
            fd = -1;
            os::Close(h, role, path);
            return;
        }
        case Way::kReplace:
            return CommitReplace();
        case Way::kInPlace:
            return CommitInPlace();
    }
}

// Settles what the commit will do, so that the commit itself is one quick step: whether the
// new file can have the old one's owner and mode, and whether the text changes anything.
void AtomicOutput::Impl::Prepare() {
    if (way != Way::kReplace || prepared) return;
    keepable = TakeOwnerAndMode();
    unchanged = keepable && existed && Identical();
    prepared = true;
}

void AtomicOutput::Impl::CommitReplace() {
    Prepare();
    if (!keepable) return SwitchToInPlace();
    if (unchanged) return Abort();  // leave the file, timestamp included
    if (!Rename()) return SwitchToInPlace();
    Abort();
}

// Gives the temporary file the owner and mode the old file had, or those of a new file. False
// when the system would not: the file is then written in place, which keeps them.
bool AtomicOutput::Impl::TakeOwnerAndMode() {
    if (!existed) return modeGiven || ::fchmod(fd, 0666 & ~CurrentUmask()) == 0;
    struct stat now {};
    auto same = [&] {
        return ::fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
               (now.st_mode & 07777) == (old.st_mode & 07777);
    };
    if (same()) return true;  // the usual case: the file was made with them
    // Owner first: a change of owner clears the set-id bits that the mode then restores. Both
    // come after the last write, since a write by a user without privilege clears those bits.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
        (void)::fchown(fd, old.st_uid, old.st_gid);
    (void)::fchmod(fd, old.st_mode & 07777);
    return same();
}

bool AtomicOutput::Impl::Identical() {
    const int current = OpenRetrying(target.c_str(), O_RDONLY | O_NOCTTY);
    if (current < 0) return false;
    const bool same = SameContent(fd, current, size);
    ::close(current);
    return same;
}

// Errors with which rename refuses to let the old name go, where writing the file still works:
// a mount point (a bind-mounted file), another file system, a sticky directory.
static bool RenameRefused(int error) {
    return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES;
}

// Puts the temporary file in place under the target's name. False when the system refuses and
// the old file can take the text in place instead.
bool AtomicOutput::Impl::Rename() {
    const HeldSignals held;  // no complete temporary file may be left behind by a signal
    if (unnamed) {
        const int error = GiveName();
        if (error != 0) {
            if (existed) return false;
            ThrowError(error, "replace", role, path);
        }
    }
    if (::rename(tempName.c_str(), target.c_str()) == 0) {
        ForgetName();
        return true;
    }
    const int error = errno;
    ::unlink(tempName.c_str());
    ForgetName();
    if (existed && RenameRefused(error)) return false;
    ThrowError(error, "replace", role, path);
}

// Links the unnamed temporary file into the target's directory under a fresh hidden name;
// returns 0 or the error.
int AtomicOutput::Impl::GiveName() {
    const std::string fdPath = "/proc/self/fd/" + std::to_string(fd);
    const std::string dir = DirectoryOf(target);
    for (unsigned attempt = 0;; ++attempt) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::string name = dir + "/.tagsmith-" + std::to_string(::getpid()) + "-" +
                           std::to_string(now.tv_nsec + attempt);
        if (::linkat(AT_FDCWD, fdPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            tempName = std::move(name);
            g_pTempName.store(tempName.c_str());
            unnamed = false;
            return 0;
        }
        if (errno != EEXIST || attempt == 100) return errno;
    }
}

// The text, complete in the temporary file, goes into the old file itself.
void AtomicOutput::Impl::SwitchToInPlace() {
    if (!tempName.empty()) {
        ::unlink(tempName.c_str());  // the descriptor keeps the text
        ForgetName();
    }
    OpenOld();
    way = Way::kInPlace;
    CommitInPlace();
}

void AtomicOutput::Impl::CommitInPlace() {
    if (fd != file) CopyScratch();
    struct stat now {};
    if (::fstat(file, &now) != 0) ThrowLastOsError("write", role, path);
    if (static_cast<std::uint64_t>(now.st_size) != size) {
        int rc;
        do {
            rc = ::ftruncate(file, static_cast<off_t>(size));
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) ThrowLastOsError("write", role, path);
        differs = true;
    }
    // A write by a user without privilege clears the set-id bits; their owner may put them back.
    if (differs && existed && (now.st_mode & 07777) != (old.st_mode & 07777))
        (void)::fchmod(file, old.st_mode & 07777);
    const int h = file;
    file = -1;
    if (fd == h) fd = -1;
    os::Close(h, role, path);
    Abort();
}

void AtomicOutput::Impl::CopyScratch() {
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    const Pages block(size, kBlock);
    for (std::uint64_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - at));
        const ssize_t got = ReadAt(fd, block.Data(), want, at);
        if (got < 0) ThrowLastOsError("write", role, path);
        if (got == 0) ThrowError(EIO, "write", role, path);  // the temporary file shrank
        PutInPlace(block.Data(), static_cast<std::size_t>(got), at);
        at += static_cast<std::uint64_t>(got);
    }
}

void AtomicOutput::Impl::ForgetName() noexcept {
    g_pTempName.store(nullptr);
    tempName.clear();
}

void AtomicOutput::Impl::Abort() noexcept {
    if (!tempName.empty()) {
        ::unlink(tempName.c_str());  // before the handler forgets it, so no signal comes between
        ForgetName();
    }
    if (fd >= 0 && fd != file) ::close(fd);
    if (file >= 0) ::close(file);
    fd = file = -1;
}

// ---- The interface --------------------------------------------------------------------------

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
    m_pImpl->Overwrite(offset, data);
}

bool AtomicOutput::ToStream() const {
    const Impl& o = *m_pImpl;
    return o.way == Impl::Way::kThrough && o.existed && !S_ISREG(o.old.st_mode);
}

std::optional<os::FileId> AtomicOutput::TargetId() const {
    if (!m_pImpl->existed) return std::nullopt;
    return IdOfStat(m_pImpl->old);
}

void AtomicOutput::Prepare() {
    m_pImpl->Prepare();
}

void AtomicOutput::Commit() {
    m_pImpl->Commit();
}

}  // namespace tagsmith
