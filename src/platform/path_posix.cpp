// POSIX: what a path names (see Inspect in os.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_error.h"
#include "platform/os.h"
#include "platform/posix.h"

namespace tagsmith::os {

using namespace posix;

namespace {

bool AllDigits(std::string_view s) {
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

// Whether dir is a directory of this process's descriptors (/dev/fd, /proc/self/fd,
// /proc/<pid>/fd, and a thread's: /proc/thread-self/fd, /proc/<pid>/task/<tid>/fd, which the
// threads of a process share), however it is spelled.
bool DescriptorDirectory(const std::string& dir) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
    if (!real) return false;
    const std::string r = real.get();
    const std::string own = "/proc/" + std::to_string(::getpid());
    if (r == "/dev/fd" || r == "/proc/self/fd" || r == own + "/fd") return true;
    const std::string task = own + "/task/";
    return r.size() > task.size() + 3 && r.compare(0, task.size(), task) == 0 &&
           r.compare(r.size() - 3, 3, "/fd") == 0 &&
           AllDigits(std::string_view(r).substr(task.size(), r.size() - task.size() - 3));
}

// The descriptor number that a path names, however it is spelled (/dev/stdout, /dev//stdout,
// /dev/fd/N, /proc/self/fd/N, /proc/<pid>/fd/N, /proc/thread-self/fd/N, a link to any of them),
// or -1. Opening such a
// path anew would start a new file position and lose the shell's redirection.
int NamedDescriptor(std::string p, bool link) {
    for (int hops = 0; hops < 40; ++hops) {
        const std::string dir = DirectoryOf(p);
        const auto slash = p.rfind('/');
        const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
        if (AllDigits(name) && DescriptorDirectory(dir))
            return static_cast<int>(std::strtol(name.c_str(), nullptr, 10));
        if (!link && hops == 0) return -1;  // no link to follow: most outputs end here
        char target[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
        if (n <= 0) return -1;
        const std::string t(target, static_cast<std::size_t>(n));
        p = t[0] == '/' ? t : dir + "/" + t;
    }
    return -1;
}

// A descriptor this process was started with, open for writing. The tool's own descriptors are
// all close-on-exec, and so are the ones start-up put on closed standard streams, so what is
// left without the flag came from the caller.
bool Inherited(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) return false;
    const int status = ::fcntl(fd, F_GETFL);
    return status >= 0 && (status & O_ACCMODE) != O_RDONLY;
}

bool InOwnGroups(gid_t gid) {
    if (gid == EffectiveGroup()) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = std::max(::getgroups(n, groups.data()), 0);
    return std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether this process could not give a new file the owner and group of this one (and so its
// set-id bits).
bool Foreign(const struct stat& st) {
    if (EffectiveUser() == 0) return false;
    return st.st_uid != EffectiveUser() || !InOwnGroups(st.st_gid);
}

std::string Resolved(const std::string& path, std::string_view role) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) ThrowLastOsError("create", role, path);
    return real.get();
}

// The file a dangling link would create: its target, relative to the link's directory.
std::string DanglingTarget(const std::string& path, std::string_view role) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
        if (n < 0) return p;  // not a link: the file to make
        const std::string t(target, static_cast<std::size_t>(n));
        p = t[0] == '/' ? t : DirectoryOf(p) + "/" + t;
    }
    ThrowError(ELOOP, "create", role, path);
}

// What stat tells of a path, and whether the file takes no new text (append-only, immutable): one
// call where statx gives both.
bool StatPath(const std::string& path, bool follow, struct stat& st, bool& sealed) {
    sealed = false;
#if defined(STATX_ATTR_APPEND)
    struct statx x {};
    if (::statx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &x) !=
        0)
        return false;
    st = {};
    st.st_mode = x.stx_mode;
    st.st_ino = x.stx_ino;
    st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st.st_nlink = x.stx_nlink;
    st.st_uid = x.stx_uid;
    st.st_gid = x.stx_gid;
    st.st_size = static_cast<off_t>(x.stx_size);
    st.st_mtim.tv_sec = static_cast<time_t>(x.stx_mtime.tv_sec);
    st.st_mtim.tv_nsec = static_cast<long>(x.stx_mtime.tv_nsec);
    sealed = (x.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
    return true;
#else
    return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
#endif
}

void FillNode(Node& node, const struct stat& st) {
    node.id = IdOfStat(st);
    node.size = static_cast<std::uint64_t>(st.st_size);
    node.links = static_cast<std::uint32_t>(st.st_nlink);
    node.modified = ModifiedOf(st);
    node.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    node.foreign = Foreign(st);
    if (S_ISREG(st.st_mode))
        node.kind = Kind::kRegular;
    else if (S_ISDIR(st.st_mode))
        node.kind = Kind::kDirectory;
    else
        node.kind = Kind::kStream;
}

}  // namespace

bool NamesOwnDescriptor(std::string_view path) {
    const std::string p = CPath(path, "open", "input file");
    struct stat st {};
    const bool link = ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    return NamedDescriptor(p, link) >= 0;
}

Node Inspect(std::string_view path, std::string_view role) {
    Step("inspect", "create", role, path);
    const std::string p = CPath(path, "create", role);
    if (p.empty()) ThrowError(ENOENT, "create", role, path);  // before the input is read
    Node node;
    node.target = p;
    struct stat st {};
    const bool found = StatPath(p, false, st, node.sealed);
    if (!found && errno != ENOENT) ThrowLastOsError("create", role, path);
    node.link = found && S_ISLNK(st.st_mode);
    if (const int fd = NamedDescriptor(p, node.link); fd >= 0) {
        if (!Inherited(fd)) ThrowError(EBADF, "create", role, path);  // as a shell would say
        node.borrowed = fd;
        if (::fstat(fd, &st) != 0) ThrowLastOsError("create", role, path);
        FillNode(node, st);
        return node;
    }
    if (found && node.link && !StatPath(p, true, st, node.sealed)) {
        if (errno != ENOENT) ThrowLastOsError("create", role, path);
        node.target = DanglingTarget(p, role);
    } else if (found) {
        FillNode(node, st);
        if (node.link && node.kind == Kind::kRegular) node.target = Resolved(p, role);
    }
    if (node.kind == Kind::kRegular || node.kind == Kind::kMissing) {
        // A directory that takes new names but lets none go (append-only): no file can be
        // renamed over the target, nor a temporary one removed.
        struct stat dir {};
        bool sealedDirectory = false;
        node.sealedDirectory =
            StatPath(DirectoryOf(node.target), true, dir, sealedDirectory) && sealedDirectory;
    }
    return node;
}

void RefuseIfUnwritable(std::string_view path, const Node& node, std::string_view role) {
    Step("refuse if unwritable", "create", role, path);
    if (node.sealed) ThrowError(EPERM, "create", role, path);  // as opening it to write says
    if (::faccessat(AT_FDCWD, std::string(path).c_str(), W_OK, AT_EACCESS) != 0)
        ThrowLastOsError("create", role, path);
}

std::string ParentOf(std::string_view path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return {};
    return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

bool IsRelative(std::string_view path) {
    return path.empty() || path[0] != '/';
}

std::string CurrentDirectory() {
    if (!QuietStep("current directory")) return {};
    std::vector<char> buffer(PATH_MAX);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

}  // namespace tagsmith::os
