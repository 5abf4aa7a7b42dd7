// Faults on POSIX hosts: the real executable under write failures, kills, permissions that bind
// and odd file types; each case checks the exit status, the message and every file afterwards.
// The output's ways (full disks, descriptors, files a new one could not stand in for, the wait
// for the lock) are output_safety_posix_test.cpp's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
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

}  // namespace
}  // namespace tagsmith
