// The fault harness's scenarios that POSIX hosts have: a bind-mounted output (root only), a
// symbolic link, and a link that names no file yet.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_harness.h"

namespace tagsmith::harness {

const bool kEndRequestsAreSignals = true;
const bool kLockedFileInPlace = false;

namespace fs = std::filesystem;

namespace {

// A file mounted over the output: its name cannot be renamed over, only written.
struct BindMount {
    explicit BindMount(std::string at) : target(std::move(at)) {}
    ~BindMount() { ::umount(target.c_str()); }
    std::string target;
};

}  // namespace

std::string MetadataOf(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "";
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    std::string shown = std::string("mode ") + mode + ", owner " + std::to_string(st.st_uid) + ":" +
                        std::to_string(st.st_gid);
    if (const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        int flags = 0;  // the inode flags a user sets, where the file system has them
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0)
            shown += ", flags " + std::to_string(flags & (FS_NODUMP_FL | FS_NOATIME_FL));
        ::close(fd);
    }
    std::vector<char> names(4096);
    const ssize_t n = ::listxattr(file.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < n;) {
        const std::string name(names.data() + at);
        std::vector<char> value(4096);
        const ssize_t got = ::getxattr(file.c_str(), name.c_str(), value.data(), value.size());
        shown += ", " + name + "=" + std::string(value.data(), got > 0 ? std::size_t(got) : 0);
        at += static_cast<ssize_t>(name.size()) + 1;
    }
    return shown;
}

std::string IdentityOf(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void Decorate(const fs::path& file) {
    // Set-user-id, set-group-id and sticky: bits that a copy of the mode's low nine would lose.
    ::chmod(file.c_str(), 07754);
    ::setxattr(file.c_str(), "user.harness", "kept", 4, 0);  // where the file system has them
    // An access ACL (as setfacl -m u:nobody:r writes it): the owner, one named user, the group,
    // the mask and the others, matching the mode's bits.
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    struct {
        std::uint32_t version = 2;
        Entry entries[5] = {
            {0x01, 7, ~0u}, {0x02, 4, 65534}, {0x04, 5, ~0u}, {0x10, 5, ~0u}, {0x20, 4, ~0u}};
    } acl;
    ::setxattr(file.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0);
    if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        int flags = 0;  // no dump (chattr +d)
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_NODUMP_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
}

std::vector<Scenario> HostScenarios() {
    const std::map<std::string, std::string> base = {
        {"rules.txt", "version.txt\nBuild:->:Build: {BuildNr}\n"},
        {"version.txt", "41\n"},
        {"in.txt", "first\nBuild: 0\nthird\n"}};
    auto with = [&](std::map<std::string, std::string> extra) {
        auto files = base;
        for (auto& [k, v] : extra) files[k] = v;
        return files;
    };
    const auto mounted = [](const test::TempDir& dir) -> std::shared_ptr<void> {
        if (::mount((dir / "mounted.txt").c_str(), (dir / "out.txt").c_str(), "none", MS_BIND,
                    nullptr) != 0)
            return nullptr;  // needs root
        return std::make_shared<BindMount>(dir / "out.txt");
    };
    const auto symlink = [](const test::TempDir& dir) -> std::shared_ptr<void> {
        fs::create_symlink("target.txt", dir / "out.txt");
        return std::make_shared<int>(0);
    };
    const auto device = [](const test::TempDir& dir) -> std::shared_ptr<void> {
        fs::create_symlink("/dev/null", dir / "out.txt");
        return std::make_shared<int>(0);
    };
    return {
        // The text goes out as it comes; the number follows once the stream is closed.
        {"a device", base, "out.txt", device, false, {}, {}, true},
        {"in place (bind mount)", with({{"out.txt", "old\n"}, {"mounted.txt", "old\n"}}), "out.txt",
         mounted, true},
        {"a symbolic link",
         with({{"target.txt", "old\n"}}),
         "out.txt",
         symlink,
         false,
         {},
         "target.txt"},
        {"a symbolic link to no file",
         base,
         "out.txt",
         symlink,
         false,
         {"target.txt"},
         "target.txt"},
    };
}

}  // namespace tagsmith::harness
