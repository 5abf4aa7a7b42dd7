#include "test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tagsmith::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tagsmith-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_Path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests take permissions away; give them back so everything can be removed.
    for (auto it = fs::recursive_directory_iterator(m_Path, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(m_Path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_Path, ec);
}

std::map<std::string, std::string> TempDir::Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(m_Path)) {
        const std::string rel = entry.path().lexically_relative(m_Path).string();
        if (entry.is_symlink())
            files[rel] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            files[rel] = ReadFile(entry.path().string());
    }
    return files;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

std::vector<std::string> CommandLine(const std::vector<std::string>& args, bool useWrapper,
                                     const std::string& executable = TAGSMITH_EXE) {
    std::vector<std::string> argv;
    if (const char* wrapper = std::getenv("TAGSMITH_TEST_WRAPPER"); wrapper && useWrapper) {
        std::istringstream words(wrapper);
        for (std::string w; words >> w;) argv.push_back(w);
    }
    argv.push_back(executable);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

[[noreturn]] void Exec(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

}  // namespace

RunResult RunTool(const std::vector<std::string>& args, const std::string& cwd,
                  const RunOptions& options) {
    // Output goes to files, not pipes, so that a large error text cannot block the child.
    TempDir capture;
    const std::string outPath = capture / "out", errPath = capture / "err";
    const auto words = CommandLine(args, options.useWrapper,
                                   options.executable.empty() ? TAGSMITH_EXE : options.executable);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        if (options.ignoreSigxfsz) ::signal(SIGXFSZ, SIG_IGN);
        if (options.fileSizeLimit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                               static_cast<rlim_t>(options.fileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
        }
        if (options.uid >= 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(options.uid)) != 0 ||
                ::setuid(static_cast<uid_t>(options.uid)) != 0)
                ::_exit(127);
        }
        Exec(words);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

int SpawnTool(const std::vector<std::string>& args, const std::string& cwd) {
    const auto words = CommandLine(args, false);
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

int WaitAll(const std::vector<int>& pids) {
    int failed = 0;
    for (const pid_t pid : pids) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failed;
}

int RunConcurrently(const std::vector<std::vector<std::string>>& argLists, const std::string& cwd) {
    std::vector<int> pids;
    for (const auto& args : argLists) pids.push_back(SpawnTool(args, cwd));
    return WaitAll(pids);
}

PublicExecutable::PublicExecutable() : m_strPath(m_Dir / "tagsmith") {
    fs::copy_file(TAGSMITH_EXE, m_strPath);
    fs::permissions(m_Dir.Path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    fs::permissions(m_strPath, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
}

ScopedCwd::ScopedCwd(const fs::path& dir) : m_Old(fs::current_path()) {
    fs::current_path(dir);
}
ScopedCwd::~ScopedCwd() {
    fs::current_path(m_Old);
}

}  // namespace tagsmith::test
