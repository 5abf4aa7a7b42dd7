// Faults on POSIX hosts: the real executable under write failures, kills, permissions that bind,
// odd file types, and the outputs that a new file could not stand in for; each case checks the
// exit status, the message and every file afterwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "model.h"
#include "test_util.h"
#include "test_util_posix.h"

namespace tagsmith {
namespace {

using Files = std::map<std::string, std::string>;
using test::Populate;
using test::ReadFile;
using test::RunOptions;
using test::RunTool;
using test::TempDir;
using test::Unwrapped;
using test::WriteFile;
namespace fs = std::filesystem;

using e2e::kRules;

// An input of about size bytes with a stamped line now and then, and its output for a number.
struct BigInput {
    explicit BigInput(std::size_t size) {
        std::string line = "some ordinary text of an ordinary line, nothing to see here\n";
        for (std::size_t i = 0; input.size() < size; ++i)
            input += i % 5000 == 0 ? "Build: 0\n" : line;
    }
    std::string Output(unsigned number) const {
        return model::Rewrite(input, {{"Build:", "Build: {BuildNr}"}}, std::to_string(number));
    }
    std::string input;
};

// Temporary files a killed run may leave: removed, and counted.
int RemoveTemporaries(const TempDir& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.Path()))
        if (e.path().filename().string().rfind(".tagsmith-", 0) == 0) {
            fs::remove(e.path());
            ++n;
        }
    return n;
}

TEST(FaultInjection, WriteThatFailsPartWayKeepsEverything) {
    TempDir dir;
    const BigInput big(4 << 20);
    Populate(dir, {{"rules.txt", kRules},
                   {"version.txt", "41\n"},
                   {"in.txt", big.input},
                   {"out.txt", "previous output\n"}});
    const auto before = dir.Snapshot();
    RunOptions limited;
    limited.fileSizeLimit = 1 << 20;
    limited.ignoreSigxfsz = true;
    auto r = RunTool({"rules.txt", "in.txt", "out.txt"}, dir.Path().string(), limited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tagsmith: cannot write output file 'out.txt': File too large\n");
    EXPECT_EQ(dir.Snapshot(), before) << "no temporary file may be left";

    // With the signal at its default action the write fails the same way: no silent death.
    limited.ignoreSigxfsz = false;
    r = RunTool({"rules.txt", "in.txt", "out.txt"}, dir.Path().string(), limited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tagsmith: cannot write output file 'out.txt': File too large\n");
    EXPECT_EQ(dir.Snapshot(), before);
}

TEST(FaultInjection, FullDeviceAsOutputIsAnError) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", "Build: 0\n"}});
    const auto before = dir.Snapshot();
    const auto r = RunTool({"rules.txt", "in.txt", "/dev/full"}, dir.Path().string());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tagsmith: cannot write output file '/dev/full': No space left on device\n");
    EXPECT_EQ(dir.Snapshot(), before);
}

// How a kill trial runs: which file is the output, the signal, and words that start the tool in
// another setting.
struct KillPlan {
    std::string output;
    int signal;
    std::vector<std::string> prefix;
    int iterations;
};

struct KillTally {
    int killed = 0;
    int completed = 0;
    int leftovers = 0;  // temporary files found after a kill
};

// Kills runs at random moments and checks after each: the output is the old file or the complete
// new one, and a new output always has its number saved, so that no two builds get one number.
// When the output is the build-number file, that file is the old one or the final one.
KillTally KillAtRandomMoments(const KillPlan& plan) {
    TempDir dir;
    const BigInput big(16 << 20);
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "100\n"}, {"in.txt", big.input}});
    if (plan.output != "version.txt") WriteFile(dir / plan.output, "old\n");
    std::vector<std::string> words = plan.prefix;
    for (const auto& w : test::CommandLine({"rules.txt", "in.txt", plan.output}, false))
        words.push_back(w);
    // How long a whole run takes: the shortest of two, and shorter still when a run that was to be
    // killed ends first, so that a slow first run on a loaded machine does not make every kill
    // come too late.
    auto full = std::chrono::steady_clock::duration::max();
    for (int warm = 0; warm < 2; ++warm) {
        const auto start = std::chrono::steady_clock::now();
        const auto first = test::RunCommand(words, dir.Path().string());
        full = std::min(full, std::chrono::steady_clock::now() - start);
        EXPECT_EQ(first.status, 0) << first.err;
    }
    const std::size_t files = dir.Snapshot().size();

    std::mt19937 rng(99);
    KillTally tally;
    for (int i = 0; i < plan.iterations; ++i) {
        const std::string previous = ReadFile(dir / plan.output);
        const unsigned number = std::stoul(ReadFile(dir / "version.txt"));
        const auto start = std::chrono::steady_clock::now();
        const auto pid = test::SpawnCommand(words, dir.Path().string());
        std::this_thread::sleep_for(full * (rng() % 1200) / 1000);
        ::kill(static_cast<pid_t>(pid), plan.signal);
        const int status = test::Wait(pid);
        if (status == 128 + plan.signal) {
            ++tally.killed;
        } else {
            EXPECT_EQ(status, 0) << "iteration " << i;
            ++tally.completed;
            full = std::min(full, std::chrono::steady_clock::now() - start);
        }
        tally.leftovers += RemoveTemporaries(dir);

        const std::string out = ReadFile(dir / plan.output);
        const unsigned saved = std::stoul(ReadFile(dir / "version.txt"));
        std::string fresh = big.Output(number + 1);
        if (plan.output == "version.txt") fresh = e2e::Saved(fresh, std::to_string(number + 1));
        EXPECT_TRUE(saved == number || saved == number + 1) << "iteration " << i;
        EXPECT_TRUE(out == previous || out == fresh) << "broken output, iteration " << i;
        if (out == fresh) {
            EXPECT_EQ(saved, number + 1) << "its number not saved, iteration " << i;
        }
        EXPECT_EQ(dir.Snapshot().size(), files) << "no other file appears";
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(tally.killed, plan.iterations / 4) << "the kills came too late to test anything";
    return tally;
}

void Record(const KillTally& tally) {
    ::testing::Test::RecordProperty("killed", tally.killed);
    ::testing::Test::RecordProperty("completed", tally.completed);
    ::testing::Test::RecordProperty("temporaries_left_by_kills", tally.leftovers);
}

TEST(FaultInjection, SlowKilledAtRandomMomentsNeverLeavesABrokenOutput) {
    Record(KillAtRandomMoments({"out.txt", SIGKILL, {}, 60}));
}

TEST(FaultInjection, SlowKilledWhileTheOutputIsTheBuildNumberFileNeverRepeatsANumber) {
    // SIGKILL cannot be deferred: one between naming the temporary file and the rename leaves
    // it behind (counted, not failed); the files themselves must stay right.
    Record(KillAtRandomMoments({"version.txt", SIGKILL, {}, 40}));
}

// Without /proc an unnamed temporary file cannot be linked in: its text moves to a named file,
// which a run ended by SIGTERM leaves nowhere.
TEST(FaultInjection, SlowTerminatedRunsRemoveTheirNamedTemporaryFiles) {
    const std::vector<std::string> noProc = {"unshare", "-m", "sh", "-c",
                                             "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
    if (test::RunCommand({noProc[0], noProc[1], "true"}, "/").status != 0)
        GTEST_SKIP() << "needs root and unshare(1) to hide /proc";
    if (test::kSlowdown > 1) GTEST_SKIP() << "a sanitizer build's runtime needs /proc";
    const auto tally = KillAtRandomMoments({"out.txt", SIGTERM, noProc, 40});
    EXPECT_EQ(tally.leftovers, 0) << "temporary files left by SIGTERM";
    Record(tally);
}

// The set-up of a case that runs as another user (nobody, when this is root; file modes do not
// bind root): first what more makes (links, files), then the directory open to all, every file
// and folder given to that user (0644, folders 0755), and last the modes given.
e2e::Hooks Owned(long uid, std::vector<std::pair<std::string, mode_t>> modes,
                 std::function<void(const TempDir&)> more = {}) {
    return {[=](const TempDir& dir, e2e::Keep&) {
                if (more) more(dir);
                ::chmod(dir.Path().c_str(), 0777);
                for (const auto& e : fs::recursive_directory_iterator(dir.Path())) {
                    if (uid >= 0) {
                        EXPECT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
                    }
                    ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
                }
                for (const auto& [name, mode] : modes)
                    EXPECT_EQ(::chmod((dir / name).c_str(), mode), 0) << name;
                return std::string();
            },
            {}};
}

// Modes bind the tool as they bind a plain write: what this user may not read or write fails
// with the system's reason and touches nothing; what it may write is written.
TEST(Permissions, ModesBindTheRunAsAPlainWriteWould) {
    const long uid = ::geteuid() == 0 ? test::kNobody : -1;
    const Files own = {{"rules.txt", kRules},
                       {"version.txt", "41\n"},
                       {"in.txt", "Build: 0\n"},
                       {"locked/out.txt", "old\n"}};
    const auto args = [](const std::string& out) {
        return std::vector<std::string>{"rules.txt", "in.txt", out};
    };
    const auto denied = [](const std::string& what) {
        return "tagsmith: cannot " + what + ": Permission denied\n";
    };
    const Files stamped = e2e::With(own, {{"version.txt", "42\n"}, {"out.txt", "Build: 42\n"}});
    const Files withOld = e2e::With(own, {{"out.txt", "keep\n"}});
    const auto link = [](const TempDir& dir) {
        fs::create_hard_link(dir.Path() / "out.txt", dir.Path() / "other.txt");
    };
    std::vector<e2e::Case> cases = {
        {"a read-only build-number file fails after a complete output", own, args("out.txt"), 2, "",
         denied("open build-number file 'version.txt'"),
         e2e::With(own, {{"out.txt", "Build: 42\n"}}), Owned(uid, {{"version.txt", 0444}})},
        {"an unreadable rules file touches nothing", own, args("out.txt"), 2, "",
         denied("open rules file 'rules.txt'"), own, Owned(uid, {{"rules.txt", 0200}})},
        {"an unreadable build-number file touches nothing", own, args("out.txt"), 2, "",
         denied("open build-number file 'version.txt'"), own, Owned(uid, {{"version.txt", 0200}})},
        {"an unreadable input touches nothing", own, args("out.txt"), 2, "",
         denied("open input file 'in.txt'"), own, Owned(uid, {{"in.txt", 0200}})},
        {"a read-only output is refused before anything is written", withOld, args("out.txt"), 2,
         "", denied("create output file 'out.txt'"), withOld, Owned(uid, {{"out.txt", 0444}})},
        // Written as a plain write would write it, whether a new file can stand in for it or
        // not (a second name).
        {"a write-only output is written", withOld, args("out.txt"), 0, "", "", stamped,
         Owned(uid, {{"out.txt", 0200}})},
        {"a write-only output with a second name is written", withOld, args("out.txt"), 0, "", "",
         e2e::With(stamped, {{"other.txt", "Build: 42\n"}}), Owned(uid, {{"out.txt", 0200}}, link)},
        // The file itself is writable: it is written in place.
        {"a writable file in a directory without write access is written in place", own,
         args("locked/out.txt"), 0, "", "",
         e2e::With(own, {{"version.txt", "42\n"}, {"locked/out.txt", "Build: 42\n"}}),
         Owned(uid, {{"locked", 0555}})},
        {"a new file cannot be made in a directory without write access", own,
         args("locked/new.txt"), 2, "", denied("create output file 'locked/new.txt'"), own,
         Owned(uid, {{"locked", 0555}})},
    };
    test::PublicExecutable exe;
    RunOptions options;
    options.uid = uid;
    options.executable = exe.Path();
    e2e::RunCases(cases, options);
}

TEST(OddFiles, DirectoriesFifosAndLinks) {
    TempDir dir;
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", "Build: 0\nx\n"}});
    fs::create_directory(dir.Path() / "sub");
    auto r = RunTool({"rules.txt", "in.txt", "sub"}, dir.Path().string());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tagsmith: cannot create output file 'sub': it is a directory\n");
    r = RunTool({"sub", "in.txt", "out.txt"}, dir.Path().string());
    EXPECT_EQ(r.err, "tagsmith: cannot open rules file 'sub': it is a directory\n");

    // A FIFO as input, fed by another process.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const pid_t feeder = ::fork();
    if (feeder == 0) {
        WriteFile(dir / "fifo", "a\nBuild: 0\r\nb");
        ::_exit(0);
    }
    r = RunTool({"rules.txt", "fifo", "out.txt"}, dir.Path().string());
    test::Wait(feeder);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "out.txt"), "a\nBuild: 42\nb\n");

    // A symlinked output keeps its link; the file it names gets the output.
    fs::create_symlink("target.txt", dir.Path() / "link.txt");
    WriteFile(dir / "target.txt", "old\n");
    r = RunTool({"rules.txt", "in.txt", "link.txt"}, dir.Path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir.Path() / "link.txt"));
    EXPECT_EQ(ReadFile(dir / "target.txt"), "Build: 43\nx\n");
}

TEST(OddFiles, FileThatRefusesWritesGivesItsOwnReason) {
    TempDir dir;
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", "Build: 0\n"}});
    // A file of /proc refuses writes for reasons of its own; the message gives that reason, as a
    // plain write by this process finds it, not one of a temporary file beside it.
    std::string expected;
    if (const int fd = ::open("/proc/version", O_WRONLY | O_CLOEXEC); fd < 0) {
        expected = std::string("cannot create output file '/proc/version': ") + strerror(errno);
    } else {
        const bool wrote = ::write(fd, "x\n", 2) == 2;
        expected = std::string("cannot write output file '/proc/version': ") + strerror(errno);
        ::close(fd);
        ASSERT_FALSE(wrote) << "this system lets /proc/version be written";
    }
    const auto r = RunTool({"rules.txt", "in.txt", "/proc/version"}, dir.Path().string());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tagsmith: " + expected + "\n");
}

// ---- Safe output: where a new file in FileToWrite's place would not be the same file ----------

struct FileState {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    nlink_t links;
    ino_t inode;
    time_t mtime;
};

FileState StateOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_nlink, st.st_ino, st.st_mtime};
}

// A bind mount for the length of a test (root and mount(8) only).
class BindMount {
  public:
    BindMount(const std::string& source, const std::string& target) : m_strTarget(target) {
        m_bMounted = test::RunCommand({"mount", "--bind", source, target}, "/").status == 0;
    }
    ~BindMount() {
        if (m_bMounted) test::RunCommand({"umount", m_strTarget}, "/");
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool Mounted() const { return m_bMounted; }

  private:
    std::string m_strTarget;
    bool m_bMounted = false;
};

void Own(const std::string& path, uid_t uid, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A set-up for the cases below: the directory and the usual files open to all, since some cases
// run as another user, then what the case makes.
e2e::Hooks Scene(std::function<std::string(const TempDir&, e2e::Keep&)> make,
                 std::function<void(const TempDir&)> check = {}) {
    return {[=](const TempDir& dir, e2e::Keep& keep) {
                ::chmod(dir.Path().c_str(), 0777);
                for (const char* f : {"rules.txt", "version.txt", "in.txt"})
                    ::chmod((dir / f).c_str(), 0666);
                return make(dir, keep);
            },
            check};
}

// Mounts source over target for as long as the case runs, or says why it cannot.
std::string Mount(const TempDir& dir, const std::string& source, const std::string& target,
                  e2e::Keep& keep) {
    auto mount = std::make_shared<BindMount>(dir / source, dir / target);
    if (!mount->Mounted()) return "needs root and mount(8) for a bind mount";
    keep.push_back(mount);
    return {};
}

// Outputs that a new file in FileToWrite's place would not be: each is written in place (or
// through the mount), keeps what makes it that file, and the run succeeds silently.
TEST(SafeOutput, FilesThatANewFileCouldNotStandInForAreWrittenInPlace) {
    const Files base = {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", "Build: 0\n"}};
    const Files stamped = e2e::With(base, {{"version.txt", "42\n"}});
    const auto to = [](const std::string& out) {
        return std::vector<std::string>{"rules.txt", "in.txt", out};
    };
    const std::string kStamped = "Build: 42\n";
    const std::string kCarried = e2e::Saved(kStamped, "42");  // the output, the number over it
    test::PublicExecutable exe;
    RunOptions options;
    options.executable = exe.Path();
    const std::vector<e2e::Case> mine = {
        {"bind-mounted output (a container's volume) is written through the mount",
         e2e::With(base, {{"real.txt", "old\n"}, {"out.txt", ""}}), to("out.txt"), 0, "", "",
         e2e::With(stamped, {{"real.txt", kStamped}, {"out.txt", kStamped}}),
         Scene([](const TempDir& d, e2e::Keep& k) { return Mount(d, "real.txt", "out.txt", k); })},
        {"bind-mounted build-number file as output gets the output and the number",
         e2e::With(base, {{"real.txt", "41\n"}}), to("version.txt"), 0, "", "",
         e2e::With(base, {{"real.txt", kCarried}, {"version.txt", kCarried}}),
         Scene([](const TempDir& d, e2e::Keep& k) {
             return Mount(d, "real.txt", "version.txt", k);
         })},
        {"a second name of the output shows the new text too",
         e2e::With(base, {{"out.txt", "old\n"}}), to("out.txt"), 0, "", "",
         e2e::With(stamped, {{"out.txt", kStamped}, {"other.txt", kStamped}}),
         Scene(
             [](const TempDir& d, e2e::Keep&) {
                 fs::create_hard_link(d.Path() / "out.txt", d.Path() / "other.txt");
                 return std::string();
             },
             [](const TempDir& d) { EXPECT_EQ(StateOf(d / "out.txt").links, 2u); })},
        {"a second name of the build-number file as output keeps the number in both", base,
         to("number.txt"), 0, "", "",
         e2e::With(base, {{"version.txt", kCarried}, {"number.txt", kCarried}}),
         Scene(
             [](const TempDir& d, e2e::Keep&) {
                 fs::create_hard_link(d.Path() / "version.txt", d.Path() / "number.txt");
                 return std::string();
             },
             [=](const TempDir& d) {
                 const auto next = RunTool(to("out.txt"), d.Path().string());
                 EXPECT_EQ(next.status, 0) << next.err;
                 EXPECT_EQ(ReadFile(d / "out.txt"), "Build: 43\n") << "a number used twice";
             })},
    };
    e2e::RunCases(mine, options);
    if (::geteuid() != 0) {
        std::cout << "[  SKIPPED ] the cases of another user's files: needs root\n";
        return;
    }
    const auto nobody = static_cast<uid_t>(test::kNobody);
    const std::vector<e2e::Case> others = {
        {"another user's writable file in a sticky directory is written in place",
         e2e::With(base, {{"sticky/out.txt", "old\n"}}), to("sticky/out.txt"), 0, "", "",
         e2e::With(stamped, {{"sticky/out.txt", kStamped}}),
         Scene(
             [](const TempDir& d, e2e::Keep&) {
                 ::chmod((d / "sticky").c_str(), 01777);
                 Own(d / "sticky/out.txt", 0, 0666);
                 return std::string();
             },
             [](const TempDir& d) { EXPECT_EQ(StateOf(d / "sticky/out.txt").uid, 0u); })},
        {"another user's world-writable file keeps its owner",
         e2e::With(base, {{"out.txt", "old\n"}}), to("out.txt"), 0, "", "",
         e2e::With(stamped, {{"out.txt", kStamped}}),
         Scene(
             [](const TempDir& d, e2e::Keep&) {
                 Own(d / "out.txt", 0, 0666);
                 return std::string();
             },
             [](const TempDir& d) {
                 EXPECT_EQ(StateOf(d / "out.txt").uid, 0u);
                 EXPECT_EQ(StateOf(d / "out.txt").mode, 0666u);
             })},
        {"set-id bits of the user's own file are kept", e2e::With(base, {{"out.txt", "old\n"}}),
         to("out.txt"), 0, "", "", e2e::With(stamped, {{"out.txt", kStamped}}),
         Scene(
             [=](const TempDir& d, e2e::Keep&) {
                 Own(d / "out.txt", nobody, 06755);
                 return std::string();
             },
             [](const TempDir& d) { EXPECT_EQ(StateOf(d / "out.txt").mode, 06755u); })},
        {"identical output where no new file may be made leaves the file untouched",
         e2e::With(base, {{"locked/out.txt", kStamped}}), to("locked/out.txt"), 0, "", "",
         e2e::With(stamped, {{"locked/out.txt", kStamped}}),
         Scene(
             [=](const TempDir& d, e2e::Keep&) {
                 Own(d / "locked/out.txt", nobody, 0644);
                 const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
                 EXPECT_EQ(::utimensat(AT_FDCWD, (d / "locked/out.txt").c_str(), old, 0), 0);
                 Own(d / "locked", nobody, 0555);
                 return std::string();
             },
             [](const TempDir& d) { EXPECT_EQ(StateOf(d / "locked/out.txt").mtime, 1000000000); })},
    };
    options.uid = test::kNobody;
    e2e::RunCases(others, options);
}

// A disk without room for a second copy of the text: the old file takes it in place, as a plain
// write would; a new file still cannot be made.
TEST(SafeOutput, FullDiskWritesTheOldFileInPlace) {
    TempDir dir;
    fs::create_directory(dir.Path() / "small");
    if (test::RunCommand({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", dir / "small"}, "/")
            .status != 0)
        GTEST_SKIP() << "needs root and mount(8) for a small file system";
    const std::string text(700 << 10, 'x');
    Populate(dir, {{"rules.txt", kRules},
                   {"version.txt", "41\n"},
                   {"in.txt", "Build: 0\n" + text + "\n"},
                   {"small/out.txt", "old\n" + text + "\n"}});
    auto r = RunTool({"rules.txt", "in.txt", "small/out.txt"}, dir.Path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "small/out.txt"), "Build: 42\n" + text + "\n");
    r = RunTool({"rules.txt", "in.txt", "small/new.txt"}, dir.Path().string());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "tagsmith: cannot write output file 'small/new.txt': No space left on device\n");
    EXPECT_EQ(ReadFile(dir / "version.txt"), "42\n") << "the failed run saved no number";
    for (const auto& e : fs::directory_iterator(dir.Path() / "small"))
        EXPECT_NE(e.path().filename().string().rfind(".tagsmith-", 0), 0u) << "left behind";
    test::RunCommand({"umount", dir / "small"}, "/");
}

// A shell's redirection stays the shell's: the tool writes through the descriptor it was given.
TEST(SafeOutput, DescriptorPathsWriteThroughTheShellsRedirection) {
    const std::string tool = TAGSMITH_EXE;
    const struct {
        std::string script, file, expected;
    } cases[] = {
        {"{ echo before; '" + tool + "' rules.txt in.txt /dev/stdout; echo after; } > res.txt",
         "res.txt", "before\nBuild: 42\nafter\n"},
        {"echo old > log.txt; '" + tool + "' rules.txt in.txt /dev/stdout >> log.txt", "log.txt",
         "old\nBuild: 42\n"},
        {"echo old > log.txt; '" + tool + "' rules.txt in.txt /dev/fd/3 3>>log.txt", "log.txt",
         "old\nBuild: 42\n"},
        {"echo old > log.txt; '" + tool + "' rules.txt in.txt /proc/self/fd/2 2>>log.txt",
         "log.txt", "old\nBuild: 42\n"},
        {"echo old > log.txt; '" + tool + "' rules.txt in.txt /proc/thread-self/fd/1 >>log.txt",
         "log.txt", "old\nBuild: 42\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", "Build: 0\n"}});
        const auto r = test::RunCommand({"sh", "-c", c.script}, dir.Path().string());
        EXPECT_EQ(r.status, 0) << c.script << "\n" << r.err;
        EXPECT_EQ(ReadFile(dir / c.file), c.expected) << c.script;
        EXPECT_EQ(ReadFile(dir / "version.txt"), "42\n") << c.script;
    }
}

// A reader that has gone is a failed write, said in words with status 2, not a silent death.
TEST(SafeOutput, ClosedPipeIsAnErrorWithAMessage) {
    TempDir dir;
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", "Build: 0\n"}});
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeEnds[1], 1);
        const int err = ::open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        if (::chdir(dir.Path().c_str()) != 0) ::_exit(127);
        ::execl(TAGSMITH_EXE, TAGSMITH_EXE, "rules.txt", "in.txt", "/dev/stdout", nullptr);
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    EXPECT_EQ(test::Wait(pid), 2);
    EXPECT_EQ(ReadFile(dir / "err.txt"),
              "tagsmith: cannot write output file '/dev/stdout': Broken pipe\n");
    EXPECT_EQ(ReadFile(dir / "version.txt"), "41\n");
}

// flock(1) around a build is a common way to serialise builds; runs inside it must not wait for
// it.
TEST(SafeOutput, RunInsideAnOuterFlockOfTheBuildNumberFileCompletes) {
    TempDir dir;
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", "Build: 0\n"}});
    const auto r = test::RunCommand(
        {"timeout", "60", "flock", "version.txt", TAGSMITH_EXE, "rules.txt", "in.txt", "out.txt"},
        dir.Path().string());
    EXPECT_EQ(r.status, 0) << "124 is a run that waited for the outer lock\n" << r.err;
    EXPECT_EQ(ReadFile(dir / "out.txt"), "Build: 42\n");
}

// A record lock of the run's own caller over the whole file (lockf, fcntl from 0 to the end) is
// one that the caller keeps while it waits for the run: the run ends at once, saying so, and
// touches nothing. The same lock held by another process is waited for, naming it.
TEST(SafeOutput, ACallersRecordLockEndsTheRunAtOnce) {
    for (const bool wholeFile : {true, false}) {
        SCOPED_TRACE(wholeFile ? "lockf over the whole file" : "fcntl from 0 to the end");
        TempDir dir;
        Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", "Build: 0\n"}});
        const int fd = ::open((dir / "version.txt").c_str(), O_RDWR | O_CLOEXEC);
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        ASSERT_EQ(wholeFile ? ::lockf(fd, F_LOCK, 0) : ::fcntl(fd, F_SETLK, &range), 0);
        const auto start = std::chrono::steady_clock::now();
        const auto r = RunTool({"rules.txt", "in.txt", "out.txt"}, dir.Path().string());
        const auto took = std::chrono::steady_clock::now() - start;
        ::close(fd);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  "tagsmith: cannot lock build-number file 'version.txt': the process that "
                  "started this run (" +
                      test::HeldBy(::getpid()).substr(10) +
                      " holds a record lock on it (fcntl, lockf) that covers the byte runs "
                      "take turns on, and would wait for this run forever; let it release "
                      "the lock first, or lock only the file's data\n");
        EXPECT_LT(took, std::chrono::milliseconds(900)) << "it waited for the notice's second";
        EXPECT_EQ(ReadFile(dir / "version.txt"), "41\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "out.txt"));
    }
}

// The wait notice names the run that holds the lock: one blocked reading a FIFO as its input.
TEST(SafeOutput, SlowTheWaitNamesTheRunThatHoldsTheLock) {
    TempDir dir;
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", "Build: 0\n"}});
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const auto first =
        test::SpawnCommand({TAGSMITH_EXE, "rules.txt", "fifo", "first.txt"}, dir.Path().string());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it holds the lock, reading
    std::thread feed([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        WriteFile(dir / "fifo", "Build: 0\n");
    });
    const auto r = RunTool({"rules.txt", "in.txt", "out.txt"}, dir.Path().string());
    feed.join();
    EXPECT_EQ(test::Wait(first), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "tagsmith: waiting for another run to release the build-number file "
              "'version.txt' (held by process " +
                  std::to_string(static_cast<long>(first)) + ", tagsmith)\n");
    EXPECT_EQ(ReadFile(dir / "first.txt"), "Build: 42\n");
    EXPECT_EQ(ReadFile(dir / "out.txt"), "Build: 43\n");
}

// A run that waits for another says so, once, and then goes on.
TEST(SafeOutput, SlowLongWaitForTheLockIsSaidOnce) {
    TempDir dir;
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", "Build: 0\n"}});
    const int holder = ::open((dir / "version.txt").c_str(), O_RDWR | O_CLOEXEC);  // not the tool's
    ASSERT_TRUE(test::TryToolsLock(holder));
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ::close(holder);
    });
    const auto r = RunTool({"rules.txt", "in.txt", "out.txt"}, dir.Path().string());
    release.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "tagsmith: waiting for another run to release the build-number file "
              "'version.txt'" +
                  test::HeldBy(::getpid()) + "\n");
    EXPECT_EQ(ReadFile(dir / "out.txt"), "Build: 42\n");
}

}  // namespace
}  // namespace tagsmith
