// Faults and hostile input: the real executable under write failures, kills, permissions that
// bind, odd file types and odd bytes; each case checks the exit status, the message and every
// file afterwards.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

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

// The first line names the build-number file and the next is the rule. The expected outputs below
// show that a line containing "Build:" is replaced whole, so "Build: 0" with a saved 41 becomes
// "Build: 42".
const std::string kRules = "version.txt\nBuild:->:Build: {BuildNr}\n";

// An input of about size bytes with a stamped line now and then, and its output for a number.
struct BigInput {
    explicit BigInput(std::size_t size) {
        std::string line = "some ordinary text of an ordinary line, nothing to see here\n";
        for (std::size_t i = 0; input.size() < size; ++i)
            input += i % 5000 == 0 ? "Build: 0\n" : line;
    }
    std::string Output(unsigned number) const {
        std::string out = input;
        const std::string from = "Build: 0\n", to = "Build: " + std::to_string(number) + "\n";
        // The search resumes after the inserted text, not inside it. With number 0 the replacement
        // equals the pattern, and without that step the loop would find the same place for ever.
        for (std::size_t at = 0; (at = out.find(from, at)) != std::string::npos; at += to.size())
            out.replace(at, from.size(), to);
        return out;
    }
    std::string input;
};

// Temporary files a killed run may leave: removed, and counted.
int RemoveTemporaries(const TempDir& dir) {
    int n = 0;
    // Looks only at the top level of the directory, and takes a name only if it begins with the
    // prefix: rfind with position 0 can match nowhere else.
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
    // The output is about 4 MiB and the limit 1 MiB, so writing starts well and fails part way.
    // With SIGXFSZ ignored, the write returns the error "File too large" and the tool can report
    // it and clean up.
    limited.fileSizeLimit = 1 << 20;
    limited.ignoreSigxfsz = true;
    auto r = RunTool({"rules.txt", "in.txt", "out.txt"}, dir.Path().string(), limited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tagsmith: cannot write output file 'out.txt': File too large\n");
    // The snapshot covers version.txt too, so the number must still be 41 after the failed run.
    EXPECT_EQ(dir.Snapshot(), before) << "no temporary file may be left";

    // With the signal's default action the run is killed outright; the old files still stand.
    limited.ignoreSigxfsz = false;
    r = RunTool({"rules.txt", "in.txt", "out.txt"}, dir.Path().string(), limited);
    EXPECT_EQ(r.status, 128 + SIGXFSZ);
    // A killed process cannot clean up, so one temporary file is tolerated. It has to be removed
    // before the snapshot is compared, or it would count as a difference.
    EXPECT_LE(RemoveTemporaries(dir), 1);
    EXPECT_EQ(dir.Snapshot(), before);
}

// Each write to /dev/full fails with "no space left", which gives a full disk without filling one.
// The number must not advance when the output could not be written.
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

// Killed at any moment, a run leaves the old output or the complete new one, and never a saved
// number without the output that carries it.
TEST(FaultInjection, KilledAtRandomMomentsNeverLeavesABrokenOutput) {
    TempDir dir;
    const BigInput big(16 << 20);
    Populate(dir, {{"rules.txt", kRules},
                   {"version.txt", "100\n"},
                   {"in.txt", big.input},
                   {"out.txt", "old\n"}});
    const std::vector<std::string> args = {"rules.txt", "in.txt", "out.txt"};
    const auto start = std::chrono::steady_clock::now();
    // This undisturbed run is timed to scale the delays below, and it moves the saved number from
    // 100 to 101.
    ASSERT_EQ(RunTool(args, dir.Path().string(), Unwrapped()).status, 0);
    const auto full = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(ReadFile(dir / "out.txt"), big.Output(101));

    // The fixed seed repeats the same sequence of delays, though where each kill lands still
    // depends on the machine.
    std::mt19937 rng(99);
    int killed = 0, completed = 0, leftovers = 0;
    constexpr int kIterations = 60;
    for (int i = 0; i < kIterations; ++i) {
        // Each round starts from whatever the last one left, so the expected number is read back
        // from the file and not counted here.
        const std::string previous = ReadFile(dir / "out.txt");
        const unsigned number = std::stoul(ReadFile(dir / "version.txt"));
        const pid_t pid = test::SpawnTool(args, dir.Path().string());
        // The delay runs from 0 to 1.199 times the full run, so kills fall across the whole run
        // and some come after its end. A child that has already exited remains until waitpid
        // collects it, so a late kill does nothing and the round counts as completed.
        std::this_thread::sleep_for(full * (rng() % 1200) / 1000);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        (WIFSIGNALED(status) ? killed : completed)++;
        leftovers += RemoveTemporaries(dir);

        // An empty number file would make stoul throw and fail the test, so a truncated save does
        // not go unnoticed.
        const unsigned saved = std::stoul(ReadFile(dir / "version.txt"));
        const std::string out = ReadFile(dir / "out.txt");
        const std::string fresh = big.Output(number + 1);
        ASSERT_TRUE(saved == number || saved == number + 1) << "iteration " << i;
        // The output must be in place before the number is saved. Killed between the two steps, a
        // run that began at 101 leaves output 102 with 101 still saved, which is allowed; the next
        // run then produces 102 again. A saved 102 with the older output is the forbidden case.
        if (saved == number + 1) {
            ASSERT_TRUE(out == fresh) << "number saved without its output, iteration " << i;
        } else {
            ASSERT_TRUE(out == previous || out == fresh) << "broken output, iteration " << i;
        }
        // The four files are the rules, the number, the input and the output; temporaries were
        // removed above.
        ASSERT_EQ(dir.Snapshot().size(), 4u) << "no other file appears";
    }
    // At least 16 of the 60 runs must die by the signal, otherwise the checks above would mostly
    // have seen finished runs.
    EXPECT_GT(killed, kIterations / 4) << "the kills came too late to test anything";
    RecordProperty("killed", killed);
    RecordProperty("completed", completed);
    RecordProperty("temporaries_left_by_kills", leftovers);
}

// Runs as an unprivileged user, since file modes do not bind root.
class Permissions : public ::testing::Test {
  protected:
    void SetUp() override {
        // As root the tool is run under another user; otherwise -1 leaves the user as it is, and
        // Own then skips the chown, which an ordinary user may not do.
        m_Options.uid = ::geteuid() == 0 ? test::kNobody : -1;
        m_Options.executable = m_Exe.Path();
        Populate(m_Dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", "Build: 0\n"}});
        fs::create_directory(m_Dir.Path() / "locked");
        WriteFile(m_Dir / "locked/out.txt", "old\n");
        ::chmod(m_Dir.Path().c_str(), 0777);
    }
    // A failed ASSERT here returns from Own only; the calling test is marked failed but carries
    // on.
    void Own(const std::string& name, mode_t mode) {
        const std::string path = m_Dir / name;
        if (m_Options.uid >= 0) {
            ASSERT_EQ(::chown(path.c_str(), test::kNobody, test::kNobody), 0);
        }
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // Gives the tool's user ownership and ordinary modes, so that a test can then tighten a single
    // file. Calling it again undoes an earlier restriction.
    void OwnAll() {
        for (const char* f : {"rules.txt", "version.txt", "in.txt", "locked/out.txt"}) Own(f, 0644);
        Own("locked", 0755);
    }
    test::RunResult Run(const std::string& out) {
        return RunTool({"rules.txt", "in.txt", out}, m_Dir.Path().string(), m_Options);
    }
    test::PublicExecutable m_Exe;
    TempDir m_Dir;
    RunOptions m_Options;
};

// The file can be read, so the run gets its number and writes the output; only opening it again to
// save 42 fails. The output therefore carries 42 while the file still says 41.
TEST_F(Permissions, ReadOnlyBuildNumberFileFailsAfterACompleteOutput) {
    OwnAll();
    Own("version.txt", 0444);
    const auto r = Run("out.txt");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tagsmith: cannot open build-number file 'version.txt': Permission denied\n");
    EXPECT_EQ(ReadFile(m_Dir / "out.txt"), "Build: 42\n");
    EXPECT_EQ(ReadFile(m_Dir / "version.txt"), "41\n");
}

TEST_F(Permissions, UnreadableFilesTouchNothing) {
    for (const char* name : {"rules.txt", "version.txt", "in.txt"}) {
        // Restores the mode of the file locked in the previous round, so just one file is
        // unreadable at a time.
        OwnAll();
        // Write permission without read: the owner can still change the file but not open it for
        // reading.
        Own(name, 0200);
        const auto before = m_Dir.Snapshot();
        const auto r = Run("out.txt");
        const std::string role = std::string(name) == "rules.txt"     ? "rules file"
                                 : std::string(name) == "version.txt" ? "build-number file"
                                                                      : "input file";
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.err, "tagsmith: cannot open " + role + " '" + name + "': Permission denied\n");
        EXPECT_EQ(m_Dir.Snapshot(), before) << name;
    }
}

// The directory is writable, so a new file could be renamed over out.txt in spite of its mode. The
// test requires the file's own read-only mode to be respected.
TEST_F(Permissions, ReadOnlyOutputIsRefusedBeforeAnythingIsWritten) {
    OwnAll();
    WriteFile(m_Dir / "out.txt", "keep\n");
    Own("out.txt", 0444);
    const auto before = m_Dir.Snapshot();
    const auto r = Run("out.txt");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tagsmith: cannot create output file 'out.txt': Permission denied\n");
    EXPECT_EQ(m_Dir.Snapshot(), before);
}

TEST_F(Permissions, DirectoryWithoutWriteAccess) {
    OwnAll();
    Own("locked", 0555);
    // The file itself is writable: it is written in place.
    auto r = Run("locked/out.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(m_Dir / "locked/out.txt"), "Build: 42\n");
    EXPECT_EQ(ReadFile(m_Dir / "version.txt"), "42\n");
    // A new file cannot be made there.
    r = Run("locked/new.txt");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tagsmith: cannot create output file 'locked/new.txt': Permission denied\n");
    EXPECT_FALSE(fs::exists(m_Dir.Path() / "locked/new.txt"));
    // Still 42 from the first run: the refused second run must not use up a number.
    EXPECT_EQ(ReadFile(m_Dir / "version.txt"), "42\n");
}

TEST(OddFiles, DirectoriesFifosAndLinks) {
    TempDir dir;
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", "Build: 0\nx\n"}});
    fs::create_directory(dir.Path() / "sub");
    auto r = RunTool({"rules.txt", "in.txt", "sub"}, dir.Path().string());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tagsmith: cannot create output file 'sub': Is a directory\n");
    r = RunTool({"sub", "in.txt", "out.txt"}, dir.Path().string());
    EXPECT_EQ(r.err, "tagsmith: cannot read rules file 'sub': Is a directory\n");

    // A FIFO as input, fed by another process.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so the feeder has to be a
    // separate process running alongside the tool. It leaves through _exit, so it never goes on
    // into the rest of the test.
    const pid_t feeder = ::fork();
    if (feeder == 0) {
        WriteFile(dir / "fifo", "a\nBuild: 0\r\nb");
        ::_exit(0);
    }
    r = RunTool({"rules.txt", "fifo", "out.txt"}, dir.Path().string());
    ::waitpid(feeder, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    // The stamped line loses its carriage return along with the rest of the old text, and the last
    // line, which had no newline, gains one. The number is 42, so the two failed runs above did
    // not advance it.
    EXPECT_EQ(ReadFile(dir / "out.txt"), "a\nBuild: 42\nb\n");

    // A symlinked output keeps its link; the file it names gets the output.
    fs::create_symlink("target.txt", dir.Path() / "link.txt");
    WriteFile(dir / "target.txt", "old\n");
    r = RunTool({"rules.txt", "in.txt", "link.txt"}, dir.Path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    // Renaming a new file onto link.txt would replace the link itself, so both the link and the
    // content of its target are checked. The number is 43 because the FIFO run saved 42.
    EXPECT_TRUE(fs::is_symlink(dir.Path() / "link.txt"));
    EXPECT_EQ(ReadFile(dir / "target.txt"), "Build: 43\nx\n");
}

// The escape sequence could retitle or clear the terminal that shows the message.
TEST(HostileInput, EscapeSequenceInTheBuildNumberPathIsShownEscaped) {
    TempDir dir;
    // The first line of the rules is taken as a path, so its control bytes end up in the error
    // message. They must appear there as the printable text \x1B and \x07.
    Populate(dir, {{"rules.txt", "\x1b]0;pwned\x07\nx->:y\n"}, {"in.txt", "x\n"}});
    const auto r = RunTool({"rules.txt", "in.txt", "out.txt"}, dir.Path().string());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "tagsmith: cannot open build-number file '\\x1B]0;pwned\\x07': No such file or "
              "directory\n");
    EXPECT_FALSE(fs::exists(dir.Path() / "out.txt"));
}

// The figure is the peak of the largest child waited for so far, not a sum, and on Linux it is in
// KiB. It never falls, so earlier runs in the same process count as well.
long MaxRssOfChildrenKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

TEST(HostileInput, LineOfHundredsOfMegabytes) {
    TempDir dir;
    constexpr std::size_t kLine = 300u << 20;
    std::string input(kLine, 'x');
    // Six bytes replace six, so the length stays the same and four x's follow the match. Having it
    // at the far end means a match is found only by searching nearly the whole line.
    input.replace(kLine - 10, 6, "Build:");
    input += "\ntail\n";
    Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", input}});
    // Clearing alone would keep the capacity; the shrink asks for the 300 MiB to be given back
    // before the tool runs.
    input.clear();
    input.shrink_to_fit();
    const auto r = RunTool({"rules.txt", "in.txt", "out.txt"}, dir.Path().string(), Unwrapped());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "out.txt"), "Build: 42\ntail\n");
    // Memory: the line and half as much again for the buffer's growth, not a copy per step.
    EXPECT_LT(MaxRssOfChildrenKiB(), static_cast<long>((kLine + kLine / 2) / 1024 + 64 * 1024));
}

}  // namespace
}  // namespace tagsmith
