// The fault harness's scenarios that POSIX hosts have: a bind-mounted output (root only), a
// symbolic link, and a link that names no file yet.

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "fault_harness.h"

namespace tagsmith::harness {

const bool kEndRequestsAreSignals = true;
const bool kHeldFileInPlace = false;

namespace fs = std::filesystem;

namespace {

// A file mounted over the output: its name cannot be renamed over, only written.
struct BindMount {
    explicit BindMount(std::string at) : target(std::move(at)) {}
    ~BindMount() { ::umount(target.c_str()); }
    std::string target;
};

}  // namespace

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
    return {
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
