// The output's promises on POSIX hosts where they are hardest to keep: a full disk, descriptors
// however they are spelled or missing, access lists and extended attributes, a request to end
// the run during an in-place write, files that refuse a replacement, waits without signals, and
// inputs of unreasonable size. Each case checks the status, the message and the files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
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

using test::Populate;
using test::ReadFile;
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

// A full disk never damages the old output nor the number: the text goes in place where it is
// seen to fit, and else the run fails with everything as it was.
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
    e2e::RunCases({
        {"fits in place", e2e::With(withNumber, {{"in.txt", fits}}), args("small/out.txt"), 0, "",
         "",
         e2e::With(withNumber,
                   {{"in.txt", fits}, {"version.txt", "42\n"}, {"small/out.txt", stamped(fits)}}),
         onSmallDisk(oldOut)},
        {"cannot fit", e2e::With(withNumber, {{"in.txt", tooLong}}), args("small/out.txt"), 2, "",
         noSpace("small/out.txt"),
         e2e::With(withNumber, {{"in.txt", tooLong}, {"small/out.txt", old}}), onSmallDisk(oldOut)},
        {"the build-number file, fits", e2e::With(numberOnDisk, {{"in.txt", fits}}),
         args("small/version.txt"), 0, "", "",
         e2e::With(numberOnDisk,
                   {{"in.txt", fits}, {"small/version.txt", e2e::Saved(stamped(fits), "42")}}),
         onSmallDisk(oldNumber)},
        {"the build-number file, cannot fit", e2e::With(numberOnDisk, {{"in.txt", tooLong}}),
         args("small/version.txt"), 2, "", noSpace("small/version.txt"),
         e2e::With(numberOnDisk, {{"in.txt", tooLong}, {"small/version.txt", "41\n" + old}}),
         onSmallDisk(oldNumber)},
    });
}

// Whether a path is written through is decided by what it names, not by how it is spelled; a
// path naming a descriptor the caller did not give fails as a shell would, touching nothing.
TEST(OutputSafety, DescriptorPathsAreKnownByWhatTheyName) {
    const struct {
        std::string script, expected;  // expected: log.txt afterwards, or the message
        int status;
    } cases[] = {
        {"\"$T\" rules.txt in.txt /dev//stdout >> log.txt", "old\nBuild: 42\n", 0},
        {"ln -s /dev/stdout link; \"$T\" rules.txt in.txt link >> log.txt", "old\nBuild: 42\n", 0},
        {"sh -c 'exec \"$0\" rules.txt in.txt /proc/$$/fd/1' \"$T\" >> log.txt", "old\nBuild: 42\n",
         0},
        {"\"$T\" rules.txt in.txt /dev/./fd/../fd/4 4>> log.txt", "old\nBuild: 42\n", 0},
        {"\"$T\" rules.txt in.txt /dev/fd/3 3>&-",
         "tagsmith: cannot create output file '/dev/fd/3': Bad file descriptor\n", 2},
        {"\"$T\" rules.txt in.txt /dev/stdout >&- 2>err.txt; s=$?; cat err.txt >&2; exit $s",
         "tagsmith: cannot create output file '/dev/stdout': Bad file descriptor\n", 2},
        {"\"$T\" rules.txt in.txt /dev/stdin <&-",
         "tagsmith: cannot create output file '/dev/stdin': Bad file descriptor\n", 2},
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
            EXPECT_EQ(ReadFile(dir / "log.txt"), c.expected) << c.script;
            EXPECT_EQ(ReadFile(dir / "version.txt"), "42\n") << c.script;
        } else {
            EXPECT_EQ(r.err, c.expected) << c.script;
            EXPECT_EQ(ReadFile(dir / "version.txt"), "41\n") << c.script;
            EXPECT_EQ(ReadFile(dir / "log.txt"), "old\n") << c.script;
        }
    }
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

// A replacement keeps what the old file had of access lists and extended attributes, and gains
// nothing: a directory's default ACL stays off a file that had none.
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
                      ADD_FAILURE() << "the file system takes no ACLs or attributes: " << set.err;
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

// The wait for another run needs no signal: with SIGALRM blocked it is still said, with stderr
// closed nothing lands in the build-number file, and an alarm the caller set still goes off.
TEST(OutputSafety, SlowTheWaitNeedsNoSignalAndLeavesTheCallersAlone) {
    const std::string notice =
        "tagsmith: waiting for another run to release the build-number file 'version.txt'\n";
    const std::string block =
        "perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGALRM)); exec @ARGV' ";
    const struct {
        const char* name;
        std::string script, err;
        int status;
    } cases[] = {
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
        std::thread release([holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1600));
            ::close(holder);
        });
        const auto r = Shell(c.script, dir);
        release.join();
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(ReadFile(dir / "version.txt"), c.status == 0 ? "42\n" : "41\n") << c.name;
    }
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

}  // namespace
}  // namespace tagsmith
