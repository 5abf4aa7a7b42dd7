#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "line_reader.h"
#include "output/output_file.h"
#include "platform/fault.h"
#include "platform/os.h"
#include "rules/rule_list.h"
#include "search/search.h"
#include "text/text_file.h"

namespace tagsmith::test {

// How much slower a sanitizer build runs, for tests that hold code to a clock.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int kSlowdown = 10;
#else
inline constexpr int kSlowdown = 1;
#endif
#else
inline constexpr int kSlowdown = 1;
#endif

// Runs body once with each search variant that this build and CPU can run, the best last (it
// stays in use), saying in a failure which one ran.
void ForEachSearchVariant(const std::function<void()>& body);
// The same, for a body that asks which variant runs.
void ForEachSearchVariant(const std::function<void(SearchVariant)>& body);

// Writes text to out with each "\n" as the host's line end.
inline void WriteString(TextWriter& out, std::string_view text) {
    std::string host;
    for (const char c : text) {
        if (c == '\n')
            host += os::kLineEnd;
        else
            host += c;
    }
    out.WriteHostText(host);
}

// The number of rules a list holds.
inline std::size_t CountOf(const CRuleList& rules) {
    return static_cast<std::size_t>(std::distance(rules.begin(), rules.end()));
}

// A new text written as a run writes its output: through the output's policy, put in place by
// Close, dropped (the old file kept) without it.
class NewText {
  public:
    NewText(std::string_view path, std::string_view role) : m_File(path, role), m_Writer(m_File) {}
    void WriteString(std::string_view text) { test::WriteString(m_Writer, text); }
    void WriteLines(std::string_view lines, bool noCr = false) { m_Writer.WriteLines(lines, noCr); }
    void WriteHostText(std::string_view text) { m_Writer.WriteHostText(text); }
    void Close() { m_Writer.Close(); }

  private:
    OutputFile m_File;
    TextWriter m_Writer;
};

// Counts the host steps by name while it lives ("open", "write", "read at" ...), and may fail
// the first step of one name as on a full disk. The hook it replaced comes back however the
// scope ends, a failed ASSERT's return included, so that no later test runs under this one's.
class StepCounter {
  public:
    explicit StepCounter(std::string_view firstFull = {}) : m_Before(os::fault::detail::g_Hook) {
        s_Counts.clear();
        s_FirstFull = firstFull;
        os::fault::SetHook(Count);
    }
    ~StepCounter() { os::fault::SetHook(m_Before); }
    StepCounter(const StepCounter&) = delete;
    StepCounter& operator=(const StepCounter&) = delete;

    int Seen(std::string_view step) const {
        const auto it = s_Counts.find(step);
        return it == s_Counts.end() ? 0 : it->second;
    }

  private:
    static os::fault::Effect Count(const char* step) {
        return ++s_Counts[step] == 1 && step == s_FirstFull ? os::fault::Effect::kNoSpace
                                                            : os::fault::Effect::kNone;
    }

    // The hook is a plain function: what it counts lives beside it, one counter at a time.
    static inline std::map<std::string, int, std::less<>> s_Counts;
    static inline std::string_view s_FirstFull;
    os::fault::Hook m_Before;
};

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }
    std::string operator/(const std::string& name) const { return (m_Path / name).string(); }

    // Every regular file and symlink below the directory, by relative path, with its content
    // (a symlink as "-> target").
    std::map<std::string, std::string> Snapshot() const;

  private:
    std::filesystem::path m_Path;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Writes each file, by name relative to dir, with its content, making the folders on the way.
void Populate(const TempDir& dir, const std::map<std::string, std::string>& files);

// The line end the tool writes on this host, written here as a literal of its own, so that a
// change of the tool's is seen: "\n" on POSIX, "\r\n" on Windows.
extern const char kHostLineEnd[];

// Text as the tool writes it on this host: each "\n" becomes the host's line end (CR LF on
// Windows).
std::string Host(std::string_view text);

// ASCII text in UTF-16, little- and big-endian, written out byte by byte (no mark).
std::string Le(std::string_view text);
std::string Be(std::string_view text);

// The operating system's own words for the failures the tests provoke, as the tool reports them.
enum class Failure {
    kNoSuchFile,    // a missing file
    kNameOfNoFile,  // a missing file whose name no file could have on Windows ("a:->:b")
};
std::string SystemText(Failure failure);

// Whether the host's code page has double-byte characters (a Windows ANSI code page such as 932),
// which the tool's searches then step over as units.
bool DoubleByteCodePage();
// Whether a byte starts a double-byte character in the host's code page.
bool LeadByte(unsigned char byte);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    long fileSizeLimit = -1;     // RLIMIT_FSIZE in bytes, when not negative
    long memoryLimit = -1;       // RLIMIT_AS in bytes, when not negative
    bool ignoreSigxfsz = false;  // so that writes past the limit fail instead of killing
    long uid = -1;               // run as this user and group (needs root), when not negative
    bool useWrapper = true;      // honour TAGSMITH_TEST_WRAPPER (e.g. valgrind)
    std::string executable;      // instead of the built one, e.g. a copy that others may run
};

// Runs the tagsmith executable with args in directory cwd. When the environment variable
// TAGSMITH_TEST_WRAPPER is set, its words come first (for example a valgrind command line).
// The file-size and memory limits, SIGXFSZ and uid options exist on POSIX hosts only.
RunResult RunTool(const std::vector<std::string>& args, const std::string& cwd,
                  const RunOptions& options = {});

// Options for runs too slow under a wrapper such as valgrind: the tool runs bare.
RunOptions Unwrapped();

// A started process: its pid, or its handle on Windows.
using Process = std::intptr_t;

// Starts the tagsmith executable without waiting; stdout and stderr are discarded.
Process SpawnTool(const std::vector<std::string>& args, const std::string& cwd);

// The words that start the tool: the wrapper's, if asked for and set, then the executable.
std::vector<std::string> CommandLine(const std::vector<std::string>& args, bool useWrapper,
                                     const std::string& executable = TAGSMITH_EXE);

// A copy of the tagsmith executable in a directory that every user may enter, for runs as
// another user whatever the permissions of the build tree.
class PublicExecutable {
  public:
    PublicExecutable();
    const std::string& Path() const { return m_strPath; }

  private:
    TempDir m_Dir;
    std::string m_strPath;
};

// Waits for every process and returns how many did not exit with status 0.
int WaitAll(const std::vector<Process>& processes);

// Starts the tool once per argument list, all at once, and returns how many runs failed.
int RunConcurrently(const std::vector<std::vector<std::string>>& argLists, const std::string& cwd);

// The path of this test binary, to start it again as a child.
std::string SelfPath();
// Sets an environment variable for the children started from now on; "" removes it.
void SetEnvironment(const std::string& name, const std::string& value);

// How many files (handles) this process has open.
int OpenHandleCount();

// Memory whose end is followed by a page that may not be read: a text placed at its end, read a
// byte too far, ends the process at once. Ready is false where the host gave no such memory.
class GuardedPage {
  public:
    GuardedPage();
    ~GuardedPage();
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    bool Ready() const { return m_pBase != nullptr; }
    // Copies text so that its last byte is the last one before the guard; at most a page.
    std::string_view Place(std::string_view text);

  private:
    std::size_t m_nPage = 0;
    char* m_pBase = nullptr;
};

// Asks this process to end as SIGTERM asks (POSIX only).
void RequestEnd();
// Sends this process SIGHUP, and has the processes started after it ignore SIGHUP from their
// start, as nohup(1) does (ignore false: as this process has it). POSIX only.
void HangUp();
void IgnoreHangupsInChildren(bool ignore);

// The user id that nobody has, for running the tool where file modes bind.
constexpr long kNobody = 65534;

// Makes the current directory cwd while in scope.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ~ScopedCwd();

  private:
    std::filesystem::path m_Old;
};

}  // namespace tagsmith::test
