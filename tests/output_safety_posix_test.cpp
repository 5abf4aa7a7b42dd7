// The output's promises on POSIX hosts where they are hardest to keep, one table per behaviour: a
// full disk, descriptors however they are spelled, missing or closed, files a new file could not
// stand in for, access lists and extended attributes, a request to end the run during an in-place
// write, files that refuse a replacement, the wait for the lock, and inputs of unreasonable size.
// Each case checks the status, the message and the files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e.h"
#include "model.h"
#include "platform/file_error.h"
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
using test::WriteFile;
namespace fs = std::filesystem;

using e2e::kRules;
const std::string kTool = TAGSMITH_EXE;
// One line to stamp, and an old output.
const std::map<std::string, std::string> kOneStamp = {
    {"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", "Build: 0\n"}, {"out.txt", "old\n"}};

test::RunResult Shell(const std::string& script, const TempDir& dir) {
    return test::RunCommand({"sh", "-c", "T='" + kTool + "'; " + script}, dir.Path().string());
}

// A 1 MiB file system for the output, as a nearly full disk; unmounted when the object goes.
class SmallDisk {
  public:
    explicit SmallDisk(const TempDir& dir) : m_Path(dir / "small") {
        fs::create_directory(m_Path);
        m_bMounted =
            test::RunCommand({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", m_Path}, "/")
                .status == 0;
    }
    ~SmallDisk() {
        if (m_bMounted) test::RunCommand({"umount", m_Path}, "/");
    }
    bool Mounted() const { return m_bMounted; }

  private:
    std::string m_Path;
    bool m_bMounted = false;
};

// A full disk never damages the old output nor the number: the text goes in place where it and
// a journal of the old bytes it covers fit (as a plain write would), and else the run fails with
// everything as it was; a new file that does not fit is no file.
TEST(OutputSafety, FullDiskKeepsTheOldFileUnlessTheNewTextFits) {
    const std::string text(700 << 10, 'x');
    const std::string old = "old\n" + std::string(400 << 10, 'o') + "\n";
    const std::string fits = "Build: 0\n" + text + "\n",
                      tooLong = "Build: 0\n" + text + text + "\n";
    const auto stamped = [](const std::string& input) {
        return model::Rewrite(input, {{"Build:", "Build: {BuildNr}"}}, "42");
    };
    const std::string numberRules = "small/version.txt\nBuild:->:Build: {BuildNr}\n";
    // The small disk is mounted over small/ before its files are written.
    const auto onSmallDisk = [](e2e::Files files) {
        return e2e::Hooks{
            [=](const TempDir& dir, e2e::Keep& keep) {
                auto disk = std::make_shared<SmallDisk>(dir);
                if (!disk->Mounted())
                    return std::string("needs root and mount(8) for a small file system");
                keep.push_back(disk);
                Populate(dir, files);
                return std::string();
            },
            {}};
    };
    const auto noSpace = [](const std::string& output) {
        return "tagsmith: cannot write output file '" + output + "': No space left on device\n";
    };
    const e2e::Files oldOut = {{"small/out.txt", old}},
                     oldNumber = {{"small/version.txt", "41\n" + old}};
    const auto args = [](const std::string& output) {
        return std::vector<std::string>{"rules.txt", "in.txt", output};
    };
    const e2e::Files withNumber = {{"rules.txt", kRules}, {"version.txt", "41\n"}};
    const e2e::Files numberOnDisk = {{"rules.txt", numberRules}};
    // An old file as long as the new text, on a disk without room for a second copy of it.
    const e2e::Files asLong = {{"small/out.txt", "old\n" + text + "\n"}},
                     stampedOut = {{"small/out.txt", stamped(fits)}};
    e2e::RunCases({
        {"fits in place", e2e::With(withNumber, {{"in.txt", fits}}), args("small/out.txt"), 0, "",
         "",
         e2e::With(withNumber,
                   {{"in.txt", fits}, {"version.txt", "42\n"}, {"small/out.txt", stamped(fits)}}),
         onSmallDisk(oldOut)},
        {"fits in place over an old file as long as itself",
         e2e::With(withNumber, {{"in.txt", fits}}), args("small/out.txt"), 0, "", "",
         e2e::With(withNumber,
                   {{"in.txt", fits}, {"version.txt", "42\n"}, {"small/out.txt", stamped(fits)}}),
         onSmallDisk(asLong)},
        // Where the old file took it in place, a new file of the same text still cannot be made.
        {"a new file beside a copy of it", e2e::With(withNumber, {{"in.txt", fits}}),
         args("small/new.txt"), 2, "", noSpace("small/new.txt"),
         e2e::With(withNumber, {{"in.txt", fits}, {"small/out.txt", stamped(fits)}}),
         onSmallDisk(stampedOut)},
        {"cannot fit", e2e::With(withNumber, {{"in.txt", tooLong}}), args("small/out.txt"), 2, "",
         noSpace("small/out.txt"),
         e2e::With(withNumber, {{"in.txt", tooLong}, {"small/out.txt", old}}), onSmallDisk(oldOut)},
        // The old bytes an in-place write covers go to a journal first, beside the output or
        // beside the build-number file; with both on the full disk there is room for neither.
        {"the build-number file, fits but leaves no room for a journal",
         e2e::With(numberOnDisk, {{"in.txt", fits}}), args("small/version.txt"), 2, "",
         "tagsmith: cannot write output file 'small/version.txt': it can only be written in "
         "place, and no journal of its old bytes can be made beside it or beside the "
         "build-number file (No space left on device)\n",
         e2e::With(numberOnDisk, {{"in.txt", fits}, {"small/version.txt", "41\n" + old}}),
         onSmallDisk(oldNumber)},
        {"the build-number file, cannot fit", e2e::With(numberOnDisk, {{"in.txt", tooLong}}),
         args("small/version.txt"), 2, "", noSpace("small/version.txt"),
         e2e::With(numberOnDisk, {{"in.txt", tooLong}, {"small/version.txt", "41\n" + old}}),
         onSmallDisk(oldNumber)},
        // A device that is always full, written through: it fails and touches nothing.
        {"/dev/full",
         e2e::With(withNumber, {{"in.txt", "Build: 0\n"}}),
         args("/dev/full"),
         2,
         "",
         noSpace("/dev/full"),
         e2e::With(withNumber, {{"in.txt", "Build: 0\n"}}),
         {[](const TempDir&, e2e::Keep&) {
              return fs::exists("/dev/full") ? std::string() : std::string("no /dev/full");
          },
          {}}},
    });
}

// A shell's redirection stays the shell's: the tool writes through the descriptor it was given.
// Whether a path is written through is decided by what it names, not by how it is spelled; a
// path naming a descriptor the caller did not give fails as a shell would, touching nothing, and
// so does a reader that has gone: a failed write, said in words, not a silent death.
TEST(OutputSafety, DescriptorPathsAreKnownByWhatTheyName) {
    // A pipe whose reader has gone as stdout.
    const std::string closedPipe =
        "perl -e 'pipe(my $r, my $w) or die; close $r; open(STDOUT, \">&\", $w) or die; exec "
        "@ARGV' ";
    const struct {
        std::string script, expected;  // expected: the file afterwards, or the message
        int status;
        std::string file = "log.txt";  // the file written through
    } cases[] = {
        {"{ echo before; \"$T\" rules.txt in.txt /dev/stdout; echo after; } > res.txt",
         "before\nBuild: 42\nafter\n", 0, "res.txt"},
        {"\"$T\" rules.txt in.txt /dev/stdout >> log.txt", "old\nBuild: 42\n", 0},
        {"\"$T\" rules.txt in.txt /dev//stdout >> log.txt", "old\nBuild: 42\n", 0},
        {"ln -s /dev/stdout link; \"$T\" rules.txt in.txt link >> log.txt", "old\nBuild: 42\n", 0},
        {"\"$T\" rules.txt in.txt /dev/fd/3 3>>log.txt", "old\nBuild: 42\n", 0},
        {"\"$T\" rules.txt in.txt /dev/./fd/../fd/4 4>> log.txt", "old\nBuild: 42\n", 0},
        {"\"$T\" rules.txt in.txt /proc/self/fd/2 2>>log.txt", "old\nBuild: 42\n", 0},
        {"\"$T\" rules.txt in.txt /proc/thread-self/fd/1 >>log.txt", "old\nBuild: 42\n", 0},
        {"sh -c 'exec \"$0\" rules.txt in.txt /proc/$$/fd/1' \"$T\" >> log.txt", "old\nBuild: 42\n",
         0},
        {"\"$T\" rules.txt in.txt /dev/fd/3 3>&-",
         "tagsmith: cannot create output file '/dev/fd/3': Bad file descriptor\n", 2},
        {"\"$T\" rules.txt in.txt /dev/stdout >&- 2>err.txt; s=$?; cat err.txt >&2; exit $s",
         "tagsmith: cannot create output file '/dev/stdout': Bad file descriptor\n", 2},
        {"\"$T\" rules.txt in.txt /dev/stdin <&-",
         "tagsmith: cannot create output file '/dev/stdin': Bad file descriptor\n", 2},
        {closedPipe + "\"$T\" rules.txt in.txt /dev/stdout",
         "tagsmith: cannot write output file '/dev/stdout': Broken pipe\n", 2},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Populate(dir, {{"rules.txt", kRules},
                       {"version.txt", "41\n"},
                       {"in.txt", "Build: 0\n"},
                       {"log.txt", "old\n"}});
        const auto r = Shell(c.script, dir);
        EXPECT_EQ(r.status, c.status) << c.script << "\n" << r.err;
        if (c.status == 0) {
            EXPECT_EQ(ReadFile(dir / c.file), c.expected) << c.script;
            EXPECT_EQ(ReadFile(dir / "version.txt"), "42\n") << c.script;
        } else {
            EXPECT_EQ(r.err, c.expected) << c.script;
            EXPECT_EQ(ReadFile(dir / "version.txt"), "41\n") << c.script;
            EXPECT_EQ(ReadFile(dir / "log.txt"), "old\n") << c.script;
        }
    }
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
TEST(OutputSafety, FilesThatANewFileCouldNotStandInForAreWrittenInPlace) {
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

// A symbolic link to no file gets its target made as any new output is: complete, or not at all.
TEST(OutputSafety, LinkToNoFileGetsACompleteTargetOrNone) {
    std::string input = "Build: 0\n";
    while (input.size() < (std::size_t{2} << 20)) input += std::string(100, 'y') + "\n";
    const e2e::Files files = {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", input}};
    const e2e::Hooks link = {[](const TempDir& dir, e2e::Keep&) {
                                 fs::create_symlink("target.txt", dir / "out.txt");
                                 return std::string();
                             },
                             {}};
    const e2e::Files linked = e2e::With(files, {{"out.txt", "-> target.txt"}});
    e2e::RunCases(
        {{"complete", files, e2e::kArgs, 0, "", "",
          e2e::With(linked, {{"version.txt", "42\n"},
                             {"target.txt",
                              model::Rewrite(input, {{"Build:", "Build: {BuildNr}"}}, "42")}}),
          link}});
    test::RunOptions limited;
    limited.fileSizeLimit = 1 << 20;  // the write fails half-way
    limited.ignoreSigxfsz = true;
    e2e::RunCases(
        {{"a write that fails half-way", files, e2e::kArgs, 2, "",
          "tagsmith: cannot write output file 'out.txt': File too large\n", linked, link}},
        limited);
}

// A replacement keeps what the old file had of access lists, extended attributes and inode
// flags, and gains nothing: a directory's default ACL stays off a file that had none.
TEST(OutputSafety, ReplacementKeepsAclsAndAttributesAndGainsNothing) {
    if (test::RunCommand({"setfacl", "--version"}, "/").status != 0 ||
        test::RunCommand({"setfattr", "--version"}, "/").status != 0)
        GTEST_SKIP() << "needs setfacl(1) and setfattr(1)";
    std::vector<e2e::Case> cases;
    for (const auto& [name, setupText, showText] : {
             std::tuple{"an ACL of its own", "setfacl -m u:nobody:r,g::rw,m::rw out.txt",
                        "getfacl -cp out.txt"},
             std::tuple{"a denied user", "chmod 664 out.txt; setfacl -m u:nobody:--- out.txt",
                        "getfacl -cp out.txt"},
             std::tuple{"no ACL, the directory has a default one",
                        "setfacl -d -m u:nobody:rwx,g::rwx,o::rwx . && chmod 600 out.txt",
                        "getfacl -cp out.txt"},
             std::tuple{"extended attributes", "setfattr -n user.origin -v build-farm out.txt",
                        "getfattr -d -m - out.txt | grep -v '^#'"},
             // Synchronous writes, no dump, no access times: what chattr(1) sets on a file.
             std::tuple{"inode flags", "chattr +S +d +A out.txt", "lsattr out.txt | cut -d' ' -f1"},
         }) {
        // Named copies: clang 14 lets no lambda capture a structured binding.
        const std::string setup = setupText, show = showText;
        struct Was {
            std::string shown;
            mode_t mode = 0;
        };
        const auto was = std::make_shared<Was>();
        const auto mode = [](const TempDir& dir) {
            struct stat st {};
            ::stat((dir / "out.txt").c_str(), &st);
            return st.st_mode;
        };
        cases.push_back(
            {name,
             kOneStamp,
             e2e::kArgs,
             0,
             "",
             "",
             e2e::With(kOneStamp, {{"version.txt", "42\n"}, {"out.txt", "Build: 42\n"}}),
             {[=](const TempDir& dir, e2e::Keep&) {
                  const auto set = Shell(setup, dir);
                  if (set.status != 0) {
                      ADD_FAILURE()
                          << "the file system takes no ACLs, attributes or flags: " << set.err;
                      return std::string("no ACLs or attributes here");
                  }
                  was->shown = Shell(show, dir).out;
                  was->mode = mode(dir);
                  return std::string();
              },
              [=](const TempDir& dir) {
                  EXPECT_EQ(mode(dir), was->mode);
                  EXPECT_EQ(Shell(show, dir).out, was->shown);
              }}});
    }
    e2e::RunCases(cases);
}

// A request to end the run that comes during an in-place write waits for the whole text, and
// then ends the run with its usual status: the file is the old one or the new one.
TEST(OutputSafety, SlowTerminationDuringAnInPlaceWriteWaitsForTheWholeText) {
    TempDir dir;
    std::string input;
    for (int i = 0; input.size() < (std::size_t{24} << 20); ++i)
        input += i % 1000 == 0 ? "Build: 0\n"
                               : "text of an ordinary line, number " + std::to_string(i) + "\n";
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "100\n"}, {"in.txt", input}});
    WriteFile(dir / "out.txt", input);
    fs::create_hard_link(dir / "out.txt", dir / "other-name.txt");  // so it goes in place
    const std::vector<std::string> words = {kTool, "rules.txt", "in.txt", "out.txt"};
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(test::RunCommand(words, dir.Path().string()).status, 0);
    const auto full = std::chrono::steady_clock::now() - start;
    std::mt19937 rng(7);
    int endedLate = 0;
    for (int i = 0; i < 12; ++i) {
        const std::string previous = ReadFile(dir / "out.txt");
        const unsigned number = std::stoul(ReadFile(dir / "version.txt"));
        const auto pid = test::SpawnCommand(words, dir.Path().string());
        std::this_thread::sleep_for(full * (300 + rng() % 700) / 1000);
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
            if (i % 3 == (sig == SIGTERM ? 0 : sig == SIGINT ? 1 : 2))
                ::kill(static_cast<pid_t>(pid), sig);
        }
        const int status = test::Wait(pid);
        EXPECT_TRUE(status == 0 || status == 128 + SIGTERM || status == 128 + SIGINT ||
                    status == 128 + SIGHUP)
            << status;
        const std::string out = ReadFile(dir / "out.txt");
        const std::string fresh =
            model::Rewrite(input, {{"Build:", "Build: {BuildNr}"}}, std::to_string(number + 1));
        EXPECT_TRUE(out == previous || out == fresh) << "a mixed output, trial " << i;
        if (out == fresh && out != previous) ++endedLate;
        EXPECT_EQ(ReadFile(dir / "other-name.txt"), out) << "the other name parted";
        if (::testing::Test::HasFailure()) break;
    }
    ::testing::Test::RecordProperty("placed", endedLate);
}

// What can refuse the output is found before the number is saved, and nothing is left behind.
TEST(OutputSafety, OutputsThatRefuseAReplacementFailBeforeTheNumberIsUsed) {
    // Short enough for the output's path, too long for a temporary file's name beside it.
    const std::string deep = [] {
        std::string path;
        while (path.size() + 201 < 4080) path += std::string(200, 'd') + "/";
        return path + std::string(4079 - path.size(), 'e') + "/";
    }();
    const std::string stamped = "Build: 42\n";
    const struct Case {
        const char* name;
        std::string setup, output, err;
        int status;
        std::string after;  // the output afterwards
    } cases[] = {
        {"an append-only output", "chattr +a out.txt", "out.txt",
         "tagsmith: cannot create output file 'out.txt': Operation not permitted\n", 2, "old\n"},
        {"an existing output in an append-only directory",
         "mkdir d && echo old > d/out.txt && chattr +a d", "d/out.txt", "", 0, stamped},
        {"a new output in an append-only directory", "mkdir d && chattr +a d", "d/out.txt", "", 0,
         stamped},
        {"a new output whose temporary file's name is too long", "mkdir -p '" + deep + "'",
         deep + "x.txt",
         "tagsmith: cannot create output file '" + PathForMessage(deep + "x.txt") +
             "': File name too long\n",
         2, ""},
        {"an existing output whose temporary file's name is too long",
         "mkdir -p '" + deep + "' && echo old > '" + deep + "x.txt'", deep + "x.txt", "", 0,
         stamped},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Populate(dir, kOneStamp);
        const auto set = Shell(c.setup, dir);
        if (set.status != 0) {
            std::cout << c.name << ": not here (" << set.err << ")\n";
            continue;
        }
        const auto r = RunTool({"rules.txt", "in.txt", c.output}, dir.Path().string());
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(ReadFile(dir / "version.txt"), c.status == 0 ? "42\n" : "41\n") << c.name;
        // Paths this deep are beyond the file library: the shell looks, and cleans up.
        const std::string where = c.output.substr(0, c.output.rfind('/') + 1);
        const auto look = Shell("cat '" + c.output + "' 2>/dev/null; ls -A './" + where +
                                    "' | grep '^.tagsmith-'; true",
                                dir);
        EXPECT_EQ(look.out, c.after) << c.name;
        Shell("chattr -a out.txt d 2>/dev/null; rm -rf d dd*; true", dir);
    }
}

// A run that waits for another says so, once, and then goes on. The wait needs no signal: with
// SIGALRM blocked it is still said, with stderr closed nothing lands in the build-number file,
// and an alarm the caller set still goes off.
TEST(OutputSafety, SlowTheWaitIsSaidOnceNeedsNoSignalAndLeavesTheCallersAlone) {
    const std::string notice =
        "tagsmith: waiting for another run to release the build-number file 'version.txt'" +
        test::HeldBy(::getpid()) + "\n";
    const std::string block =
        "perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGALRM)); exec @ARGV' ";
    const struct {
        const char* name;
        std::string script, err;
        int status;
        int releaseAfterMs = 1600;
    } cases[] = {
        // Long enough for a second notice, were it said again.
        {"said once", "\"$T\" rules.txt in.txt out.txt", notice, 0, 2500},
        {"SIGALRM blocked", block + "\"$T\" rules.txt in.txt out.txt", notice, 0},
        {"stderr closed", "\"$T\" rules.txt in.txt out.txt 2>&-", "", 0},
        {"an alarm of the caller's",
         "exec perl -e 'alarm 1; exec @ARGV' \"$T\" rules.txt in.txt out.txt", "", 128 + SIGALRM},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", "Build: 0\n"}});
        const int holder = ::open((dir / "version.txt").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_TRUE(test::TryToolsLock(holder));
        std::thread release([holder, &c] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.releaseAfterMs));
            ::close(holder);
        });
        const auto r = Shell(c.script, dir);
        release.join();
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(ReadFile(dir / "version.txt"), c.status == 0 ? "42\n" : "41\n") << c.name;
        if (c.status == 0) {
            EXPECT_EQ(ReadFile(dir / "out.txt"), "Build: 42\n") << c.name;
        }
    }
}

// flock(1) around a build is a common way to serialise builds; runs inside it must not wait for
// it.
TEST(OutputSafety, RunInsideAnOuterFlockOfTheBuildNumberFileCompletes) {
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
TEST(OutputSafety, ACallersRecordLockEndsTheRunAtOnce) {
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
TEST(OutputSafety, SlowTheWaitNamesTheRunThatHoldsTheLock) {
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

// Texts of unreasonable size stay out of messages and reads: a path in a message is cut to a
// readable length, and the build-number file is read only as far as the number goes.
TEST(OutputSafety, HugeLinesGiveShortMessagesAndShortReads) {
    TempDir dir;
    const std::string huge(8 << 20, 'p');
    Populate(dir,
             {{"rules.txt", huge + "\nBuild:->:Build: {BuildNr}\n"}, {"in.txt", "Build: 0\n"}});
    auto r = RunTool(e2e::kArgs, dir.Path().string());
    EXPECT_EQ(r.status, 2);
    EXPECT_LT(r.err.size(), 400u) << r.err.substr(0, 400);
    EXPECT_NE(r.err.find("[... "), std::string::npos) << r.err.substr(0, 400);
    EXPECT_FALSE(fs::exists(dir / "out.txt"));

    // A device that never ends: its first byte already ends the number.
    WriteFile(dir / "rules.txt", "/dev/zero\nBuild:->:Build: {BuildNr}\n");
    r = RunTool(e2e::kArgs, dir.Path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "out.txt"), "Build: 1\n");
}

// An output this user may write but not read (another owner's mode 0622) keeps no journal, since
// its old bytes cannot be read: it is written only once room for all of the new text is
// reserved. On a full disk it is refused unchanged, where a plain write would have left part of
// the new text and zeros.
TEST(OutputSafety, OutputThatCannotBeReadIsWrittenOnlyWithRoomForAll) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for another user's file";
    const std::string old = std::string(300 << 10, 'o') + "\n";
    const std::string input = "Build: 0\n" + std::string(400 << 10, 'x') + "\n";
    const std::string stamped = model::Rewrite(input, {{"Build:", "Build: {BuildNr}"}}, "42");
    test::PublicExecutable exe;
    test::RunOptions asNobody;
    asNobody.executable = exe.Path();
    asNobody.uid = test::kNobody;
    for (const bool full : {false, true}) {
        TempDir dir;
        fs::permissions(dir.Path(), fs::perms::all, fs::perm_options::replace);
        SmallDisk disk(dir);
        if (!disk.Mounted()) GTEST_SKIP() << "needs mount(8) for a small file system";
        Populate(dir, {{"rules.txt", kRules},
                       {"version.txt", "41\n"},
                       {"in.txt", input},
                       {"small/out.txt", old}});
        ASSERT_EQ(::chmod((dir / "version.txt").c_str(), 0666), 0);
        ASSERT_EQ(::chmod((dir / "small/out.txt").c_str(), 0622), 0);
        if (full)  // the disk filled to its last block
            Shell("dd if=/dev/zero of=small/filler bs=4k count=1000 2>/dev/null; true", dir);
        const auto r =
            RunTool({"rules.txt", "in.txt", "small/out.txt"}, dir.Path().string(), asNobody);
        SCOPED_TRACE(full ? "a full disk" : "room on the disk");
        if (full) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err,
                      "tagsmith: cannot write output file 'small/out.txt': No space left on "
                      "device\n");
            EXPECT_EQ(ReadFile(dir / "small/out.txt"), old) << "the old file was written over";
            EXPECT_EQ(ReadFile(dir / "version.txt"), "41\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(ReadFile(dir / "small/out.txt"), stamped);
            EXPECT_EQ(ReadFile(dir / "version.txt"), "42\n");
        }
    }
}

// An in-place write keeps the old bytes it covers in a journal on disk, not in memory: a 200 MiB
// output with a second name, every block of which changes, is written under an address-space
// limit of a fifth of its size, and its journal is gone afterwards.
TEST(OutputSafety, SlowLargeInPlaceOutputNeedsNoMemoryForItsJournal) {
    if (test::kSlowdown > 1 || std::getenv("TAGSMITH_TEST_WRAPPER"))
        GTEST_SKIP() << "a sanitizer's or valgrind's runtime needs more address space";
    TempDir dir;
    const std::string pad(50, 'x');
    std::string in, old;
    for (int i = 0; i < 4096; ++i) in += "Build: 0 " + pad + "\n", old += "Build: 41 " + pad + "\n";
    {
        std::ofstream input(dir / "in.txt", std::ios::binary),
            output(dir / "out.txt", std::ios::binary);
        for (std::size_t written = 0; written < (std::size_t{200} << 20); written += old.size()) {
            input << in;
            output << old;
        }
    }
    fs::create_hard_link(dir / "out.txt", dir / "link.txt");
    WriteFile(dir / "rules.txt", "version.txt\nBuild:->:Build: {BuildNr} " + pad + "\n");
    WriteFile(dir / "version.txt", "41\n");
    test::RunOptions limited;
    limited.memoryLimit = 40 << 20;
    const auto r = RunTool(e2e::kArgs, dir.Path().string(), limited);
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream output(dir / "link.txt", std::ios::binary);
    std::string block(old.size(), '\0');
    const std::string stamped = [&] {
        std::string text;
        for (int i = 0; i < 4096; ++i) text += "Build: 42 " + pad + "\n";
        return text;
    }();
    std::size_t blocks = 0;
    while (output.read(block.data(), static_cast<std::streamsize>(block.size()))) {
        ASSERT_EQ(block, stamped) << "block " << blocks;
        ++blocks;
    }
    EXPECT_EQ(blocks * old.size(), fs::file_size(dir / "out.txt"));
    for (const auto& entry : fs::directory_iterator(dir.Path()))
        EXPECT_EQ(entry.path().filename().string().find("journal"), std::string::npos)
            << entry.path();
}

// A small btrfs volume in a file, loop-mounted over dir/cow for as long as the object lives.
class CopyOnWriteDisk {
  public:
    explicit CopyOnWriteDisk(const TempDir& dir) : m_Path(dir / "cow") {
        fs::create_directory(m_Path);
        const std::string image = dir / "cow.img";
        m_bMounted = test::RunCommand({"truncate", "-s", "128M", image}, "/").status == 0 &&
                     test::RunCommand({"mkfs.btrfs", "-q", image}, "/").status == 0 &&
                     test::RunCommand({"mount", "-o", "loop", image, m_Path}, "/").status == 0;
    }
    ~CopyOnWriteDisk() {
        if (m_bMounted) test::RunCommand({"umount", m_Path}, "/");
    }
    bool Mounted() const { return m_bMounted; }

  private:
    std::string m_Path;
    bool m_bMounted = false;
};

// On a copy-on-write file system every overwritten block takes new room, and so does putting
// the old bytes back: an in-place write that the free room cannot hold twice over is refused
// before any byte changes, where it once failed half-way and left a mix. One with room goes
// through, journal and all.
TEST(OutputSafety, CopyOnWriteVolumeRefusesAnInPlaceWriteItHasNoRoomFor) {
    const std::string pad(50, 'x');
    const auto lines = [&](const std::string& number, std::size_t size) {
        const std::string line = "Build: " + number + " " + pad + "\n";
        std::string text;
        for (std::size_t n = 0; n < size / 60; ++n) text += line;
        return text;
    };
    for (const std::size_t size : {std::size_t{100} << 10, std::size_t{20} << 20}) {
        const bool fits = size < (std::size_t{1} << 20);
        SCOPED_TRACE(fits ? "a small output" : "an output the free room cannot hold twice");
        TempDir dir;
        const CopyOnWriteDisk disk(dir);
        if (!disk.Mounted()) GTEST_SKIP() << "needs root, mkfs.btrfs and a loop device";
        const std::string old = lines("41", size), stamped = lines("42", size);
        Populate(dir, {{"rules.txt", "version.txt\nBuild:->:Build: {BuildNr} " + pad + "\n"},
                       {"version.txt", "41\n"},
                       {"in.txt", lines("0", size)},
                       {"cow/out.txt", old}});
        fs::create_hard_link(dir / "cow/out.txt", dir / "cow/link.txt");
        const auto r = RunTool({"rules.txt", "in.txt", "cow/out.txt"}, dir.Path().string());
        EXPECT_EQ(r.status, fits ? 0 : 2) << r.err;
        if (!fits) {
            EXPECT_EQ(r.err,
                      "tagsmith: cannot write output file 'cow/out.txt': No space left on device "
                      "to write it in place (on a copy-on-write file system every changed block "
                      "takes new room)\n");
        }
        EXPECT_TRUE(ReadFile(dir / "cow/link.txt") == (fits ? stamped : old))
            << "the output is neither the new text nor untouched";
        EXPECT_EQ(ReadFile(dir / "version.txt"), fits ? "42\n" : "41\n");
        for (const auto& entry : fs::directory_iterator(dir / "cow"))
            EXPECT_EQ(entry.path().filename().string().find("journal"), std::string::npos);
    }
}

// FileToWrite naming FileToRead where the file system gives one file two identities: through a
// bindfs mirror of its directory (another device), and in other case on an exFAT volume through
// its FUSE driver (another inode). Each is refused before anything is written, the template
// intact; another file of the same size and time beside it is still written.
TEST(OutputSafety, InputUnderAnotherIdentityIsRefused) {
    const std::string in = "first\nBuild: 0\n";
    // Mounts what the case needs in d; the unmounting goes into keep. "" or why it cannot.
    using Mount = std::function<std::string(const TempDir&, e2e::Keep&)>;
    const Mount mirror = [](const TempDir& d, e2e::Keep& keep) -> std::string {
        fs::create_directory(d / "mirror");
        if (test::RunCommand({"bindfs", d.Path().string(), d / "mirror"}, "/").status != 0)
            return "needs bindfs(1) and FUSE";
        keep.push_back(std::shared_ptr<void>(nullptr, [m = d / "mirror"](void*) {
            test::RunCommand({"fusermount", "-u", m}, "/");
        }));
        return {};
    };
    const Mount mirrorAndLink = [mirror](const TempDir& d, e2e::Keep& keep) {
        const std::string why = mirror(d, keep);
        if (why.empty()) fs::create_symlink("mirror/in.txt", d / "link.txt");
        return why;
    };
    const Mount exfat = [in](const TempDir& d, e2e::Keep& keep) -> std::string {
        fs::create_directory(d / "ex");
        const std::string image = d / "ex.img";
        const auto device =
            test::RunCommand({"sh", "-c",
                              "truncate -s 16M '" + image + "' && mkfs.exfat '" + image +
                                  "' >/dev/null 2>&1 && losetup -f --show '" + image + "'"},
                             "/");
        if (device.status != 0) return "needs mkfs.exfat and a loop device";
        const std::string dev = device.out.substr(0, device.out.find('\n'));
        if (test::RunCommand({"mount.exfat-fuse", dev, d / "ex"}, "/").status != 0) {
            test::RunCommand({"losetup", "-d", dev}, "/");
            return "needs mount.exfat-fuse";
        }
        keep.push_back(std::shared_ptr<void>(nullptr, [m = d / "ex", dev](void*) {
            test::RunCommand({"fusermount", "-u", m}, "/");
            test::RunCommand({"losetup", "-d", dev}, "/");
        }));
        test::WriteFile(d / "ex/in.txt", in);
        test::RunCommand({"cp", "-p", d / "ex/in.txt", d / "ex/copy.txt"}, "/");
        return {};
    };
    const struct {
        const char* name;
        Mount mount;
        std::string input, output;
        bool refused;
    } cases[] = {
        {"through a bindfs mirror", mirror, "in.txt", "mirror/in.txt", true},
        {"the input a link into the mirror", mirrorAndLink, "link.txt", "in.txt", true},
        {"in other case on an exFAT volume", exfat, "ex/in.txt", "ex/IN.TXT", true},
        {"another file of the same size and time there", exfat, "ex/in.txt", "ex/copy.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        e2e::Keep keep;  // after dir: unmounted first
        Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", in}});
        if (const std::string why = c.mount(dir, keep); !why.empty()) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << why << "\n";
            continue;
        }
        const auto r = RunTool({"rules.txt", c.input, c.output}, dir.Path().string());
        EXPECT_EQ(r.status, c.refused ? 2 : 0) << r.err;
        EXPECT_EQ(r.err, c.refused ? "tagsmith: cannot create output file '" + c.output +
                                         "': it is the same file as the input file\n"
                                   : "");
        EXPECT_EQ(ReadFile(dir / c.input), in) << "the template is gone";
        EXPECT_EQ(ReadFile(dir / "version.txt"), c.refused ? "41\n" : "42\n");
        if (!c.refused) {
            EXPECT_EQ(ReadFile(dir / c.output), "first\nBuild: 42\n");
        }
    }
}

// A run that was killed between naming its temporary file and the rename left a complete copy
// beside the output (where no unnamed files exist, one of the text so far). The next run for that
// output removes it; one that a live run holds (its lock on the far byte) stays.
TEST(OutputSafety, NextRunRemovesTheTemporaryFileARunLeft) {
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "held by a live run" : "left by a run that ended");
        TempDir dir;
        Populate(dir, kOneStamp);
        const std::string left = dir / ".tagsmith-new-out.txt";
        WriteFile(left, "Build: 41\n");
        const int fd = ::open(left.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct flock far {};
        far.l_type = F_WRLCK;
        far.l_whence = SEEK_SET;
        far.l_start = std::numeric_limits<off_t>::max() - 1;
        far.l_len = 1;
        if (live) {
            ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &far), 0);
        }
        const auto r = RunTool(e2e::kArgs, dir.Path().string());
        ::close(fd);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "out.txt"), "Build: 42\n");
        EXPECT_EQ(fs::exists(left), live);
        for (const auto& entry : fs::directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.rfind(".tagsmith-", 0) != 0 || (live && entry.path() == left))
                << "left behind: " << name;
        }
    }
}

// SIGKILL at random moments of an in-place write (a second name) whose every line changes: what
// the kill leaves, the next run puts back before anything else. Here that next run is made to
// fail right after (a file-size limit stops its longer text), so what it leaves is what the
// recovery made: the old file byte for byte, or, where the kill came after the copy, the new one.
TEST(OutputSafety, SlowKilledDuringAnInPlaceWriteTheNextRunPutsTheOldBytesBack) {
    TempDir dir;
    const std::string pad(50, 'x');
    constexpr int kLines = 400000;  // 24 MiB
    const auto text = [&](const std::string& head) {
        std::string all;
        all.reserve(static_cast<std::size_t>(kLines) * (head.size() + pad.size() + 2));
        for (int n = 0; n < kLines; ++n) all += head + pad + "\n";
        return all;
    };
    const std::string old = text("Build: 100 "), input = text("Build: 0 ");
    WriteFile(dir / "rules.txt", "version.txt\nBuild:->:Build: {BuildNr} " + pad + "\n");
    WriteFile(dir / "in.txt", input);
    const std::vector<std::string> words =
        test::CommandLine({"rules.txt", "in.txt", "out.txt"}, false);
    test::RunOptions limited;  // the next run's longer text cannot be written
    limited.fileSizeLimit = static_cast<long>(old.size());
    limited.ignoreSigxfsz = true;
    const auto fresh = [&] {
        WriteFile(dir / "out.txt", old);
        fs::remove(dir / "link.txt");
        fs::create_hard_link(dir / "out.txt", dir / "link.txt");
        WriteFile(dir / "version.txt", "100\n");
    };
    fresh();  // how long a whole run takes, so that the kills fall inside one
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(test::RunCommand(words, dir.Path().string()).status, 0);
    const auto full = std::chrono::steady_clock::now() - start;
    std::mt19937 rng(7);
    int killed = 0, putBack = 0;
    for (int i = 0; i < 16 && !::testing::Test::HasFailure(); ++i) {
        fresh();
        const auto pid = test::SpawnCommand(words, dir.Path().string());
        std::this_thread::sleep_for(full * (200 + rng() % 800) / 1000);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        if (test::Wait(pid) != 128 + SIGKILL) continue;
        ++killed;
        const std::string stamped = text("Build: 101 ");
        const bool mixed = ReadFile(dir / "out.txt") != old && ReadFile(dir / "out.txt") != stamped;
        WriteFile(dir / "version.txt", "999999\n");  // a next text longer than the limit
        const auto next = RunTool({"rules.txt", "in.txt", "out.txt"}, dir.Path().string(), limited);
        const std::string after = ReadFile(dir / "link.txt");
        EXPECT_TRUE(after == old || after == stamped) << "iteration " << i << ": a mix stays";
        EXPECT_EQ(next.status, after == old ? 2 : next.status) << next.err;
        if (mixed && after == old) ++putBack;
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            EXPECT_NE(entry.path().filename().string().rfind(".tagsmith-", 0), 0u)
                << "iteration " << i << ": left behind: " << entry.path().filename();
    }
    std::cout << killed << " kills, " << putBack << " mixed files put back\n";
    EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace tagsmith
