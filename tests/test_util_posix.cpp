// Running the tool on POSIX hosts: fork and exec, with limits and another user when asked.

#include "test_util_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>

namespace tagsmith::test {

// Runs commands by fork and exec and turns the way they end into a single number. RunCommand waits
// and returns the status with both output streams, while the Spawn functions return a process id
// that Wait or WaitAll must later collect. Setup that fails in the child ends it with 127, so the
// parent sees that only as an exit status. The remaining helpers act on the calling process
// itself: its environment, signals, descriptors and memory pages.
const char kHostLineEnd[] = "\n";

std::string SystemText(Failure failure) {
    switch (failure) {
        case Failure::kNoSuchFile:
        case Failure::kNameOfNoFile:
            return std::strerror(ENOENT);
    }
    return {};
}

bool LeadByte(unsigned char) {
    return false;
}

bool DoubleByteCodePage() {
    return false;  // bytes on POSIX hosts: UTF-8 or a single-byte code page
}

namespace {

// The pointers in argv refer to this function's own copy of the words, which must stay alive until
// execvp replaces the process. Past a failed execvp, _exit skips the destructors and stdio
// flushing that belong to the parent.
[[noreturn]] void Exec(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

// Waits for a child; its status, or -1 when there is no such child. Interruptions are retried,
// any other failure ends the wait.
int WaitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// An exit code of 3 stays 3, a child killed by SIGKILL (9) gives 137, and the -1 from WaitFor
// passes through.
int ExitStatus(int status) {
    if (status < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

RunResult RunTool(const std::vector<std::string>& args, const std::string& cwd,
                  const RunOptions& options) {
    return RunCommand(CommandLine(args, options.useWrapper,
                                  options.executable.empty() ? TAGSMITH_EXE : options.executable),
                      cwd, options);
}

RunResult RunCommand(const std::vector<std::string>& words, const std::string& cwd,
                     const RunOptions& options) {
    // Output goes to files, not pipes, so that a large error text cannot block the child.
    TempDir capture;
    const std::string outPath = capture / "out", errPath = capture / "err";
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Both files are opened before chdir and before the change of user, so the paths resolve
        // as in the parent and the other user needs no right to create them.
        const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        // An ignored signal stays ignored across exec, so a write beyond the size limit then fails
        // with EFBIG instead of killing the program.
        if (options.ignoreSigxfsz) ::signal(SIGXFSZ, SIG_IGN);
        // Zero is a real limit; only a negative value means none. The limit also covers the two
        // capture files, since they are regular files.
        if (options.fileSizeLimit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                               static_cast<rlim_t>(options.fileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
        }
        if (options.memoryLimit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.memoryLimit),
                               static_cast<rlim_t>(options.memoryLimit)};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
        }
        // The groups go first and the user last, because after setuid the process may no longer
        // have the right to change its groups.
        if (options.uid >= 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(options.uid)) != 0 ||
                ::setuid(static_cast<uid_t>(options.uid)) != 0)
                ::_exit(127);
        }
        Exec(words);
    }
    RunResult r;
    // The child must have ended before the files are read, or the text could be incomplete.
    r.status = ExitStatus(WaitFor(pid));
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

Process SpawnTool(const std::vector<std::string>& args, const std::string& cwd) {
    return SpawnCommand(CommandLine(args, false), cwd);
}

Process SpawnCommand(const std::vector<std::string>& words, const std::string& cwd) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        Exec(words);
    }
    return pid;
}

bool TryToolsLock(int fd) {
    // The zeroed structure matters: F_OFD_SETLK requires l_pid to be 0.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = std::numeric_limits<off_t>::max() - 1;
    range.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

std::string HeldBy(long pid) {
    std::string program = ReadFile("/proc/self/comm");
    if (!program.empty() && program.back() == '\n') program.pop_back();
    return " (held by process " + std::to_string(pid) + (program.empty() ? "" : ", " + program) +
           ")";
}

int Wait(Process process) {
    return ExitStatus(WaitFor(static_cast<pid_t>(process)));
}

int WaitAll(const std::vector<Process>& processes) {
    int failed = 0;
    for (const Process p : processes) {
        // Each process is waited for even after a failure, so none stays a zombie. An id already
        // collected yields -1 and counts as failed.
        failed += ExitStatus(WaitFor(static_cast<pid_t>(p))) != 0;
    }
    return failed;
}

std::string SelfPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// An empty value removes the variable, so a child started later does not see it at all.
void SetEnvironment(const std::string& name, const std::string& value) {
    if (value.empty())
        ::unsetenv(name.c_str());
    else
        ::setenv(name.c_str(), value.c_str(), 1);
}

void RequestEnd() {
    ::kill(::getpid(), SIGTERM);
}

void HangUp() {
    ::kill(::getpid(), SIGHUP);
}

// Call with true first, then false: the first call saves the disposition that the second restores.
// Two calls with true in a row would save SIG_IGN itself.
void IgnoreHangupsInChildren(bool ignore) {
    // A disposition of SIG_IGN is what a child keeps across exec; this process has no handler.
    static struct sigaction before {};
    if (ignore) {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        ::sigaction(SIGHUP, &sa, &before);
    } else {
        ::sigaction(SIGHUP, &before, nullptr);
    }
}

// The count includes the descriptor that the directory iterator holds open, so compare two counts
// rather than rely on one.
int OpenHandleCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Maps two pages and bars access to the second. Data placed to end at m_pBase + m_nPage makes a
// read one byte too far fault at once.
GuardedPage::GuardedPage() : m_nPage(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    void* p =
        ::mmap(nullptr, 2 * m_nPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    m_pBase = static_cast<char*>(p);
    if (::mprotect(m_pBase + m_nPage, m_nPage, PROT_NONE) != 0) {
        ::munmap(m_pBase, 2 * m_nPage);
        m_pBase = nullptr;
    }
}

GuardedPage::~GuardedPage() {
    if (m_pBase) ::munmap(m_pBase, 2 * m_nPage);
}

}  // namespace tagsmith::test
