/*
 * Gives the tests scratch directories, file access, expected texts and the words that start the
 * tool. A test typically fills a TempDir with Populate, runs the tool there, and compares ReadFile
 * or Snapshot with what it expects. Failed file access throws, so a broken set-up ends the test
 * instead of passing for a result. TempDir and ScopedCwd undo their work in their destructors, so
 * the order in which a test declares them matters.
 */
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/os.h"
#include "search/search.h"

namespace tagsmith::test {

namespace fs = std::filesystem;

// Wraps body in a lambda that takes the variant, which selects the other overload; a lambda
// without the parameter would call this one again without end.
void ForEachSearchVariant(const std::function<void()>& body) {
    ForEachSearchVariant([&](SearchVariant) { body(); });
}

void ForEachSearchVariant(const std::function<void(SearchVariant)>& body) {
    for (const SearchVariant v : SearchVariants()) {
        UseSearchVariant(v);
        SCOPED_TRACE(std::string("search variant ") + std::string(NameOf(v)));
        // A failed ASSERT in body returns from body alone, so the remaining variants still run.
        body(v);
    }
}

TempDir::TempDir() {
    // One generator serves the whole process, seeded once, so test processes running side by side
    // are unlikely to try the same names. It has no lock of its own.
    static std::mt19937_64 random{std::random_device{}()};
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / ("tagsmith-test-" + std::to_string(random()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {  // false when it exists: try another name
            fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
            m_Path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests take permissions away; give them back so everything can be removed.
    for (auto it = fs::recursive_directory_iterator(m_Path, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The rights are added before the iterator moves on, which is when it opens this
        // directory. Symlinks are passed over because fs::permissions follows them and would
        // change a target that may lie outside.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The walk does not yield m_Path itself, and removing its entries needs write access to it.
    fs::permissions(m_Path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_Path, ec);
}

std::map<std::string, std::string> TempDir::Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(m_Path)) {
        const std::string rel = entry.path().lexically_relative(m_Path).string();
        // Links are tested first because is_regular_file follows them, and a link to a file would
        // be recorded as a plain file. Folders get no entry, so a new empty one leaves the
        // snapshot equal.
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
    // This covers a failed open too, since the stream then stays in its failed state.
    if (!out) throw std::runtime_error("cannot write " + path);
}

void Populate(const TempDir& dir, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
        fs::create_directories(fs::path(dir / name).parent_path());
        WriteFile(dir / name, content);
    }
}

RunOptions Unwrapped() {
    RunOptions options;
    options.useWrapper = false;
    return options;
}

std::string Host(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += kHostLineEnd;
        else
            out += c;
    }
    return out;
}

std::string Le(std::string_view text) {
    std::string out;
    // The braces append two chars as a list; as a C string the text would end at the NUL. "A"
    // becomes 41 00 here and 00 41 in Be.
    for (const char c : text) out += {c, '\0'};
    return out;
}

std::string Be(std::string_view text) {
    std::string out;
    for (const char c : text) out += {'\0', c};
    return out;
}

std::vector<std::string> CommandLine(const std::vector<std::string>& args, bool useWrapper,
                                     const std::string& executable) {
    std::vector<std::string> argv;
    if (const char* wrapper = std::getenv("TAGSMITH_TEST_WRAPPER"); wrapper && useWrapper) {
        // Words split at white space with no regard to quotes: "valgrind -q" gives two words
        // before the executable.
        std::istringstream words(wrapper);
        for (std::string w; words >> w;) argv.push_back(w);
    }
    argv.push_back(executable);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

int RunConcurrently(const std::vector<std::vector<std::string>>& argLists, const std::string& cwd) {
    std::vector<Process> processes;
    // All are started before the first wait, so that the runs overlap.
    for (const auto& args : argLists) processes.push_back(SpawnTool(args, cwd));
    return WaitAll(processes);
}

PublicExecutable::PublicExecutable() : m_strPath(m_Dir / "tagsmith") {
    fs::copy_file(TAGSMITH_EXE, m_strPath);
    // TempDir leaves its directory open to the owner alone (0700); 0755 lets other users enter.
    fs::permissions(m_Dir.Path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    fs::permissions(m_strPath, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
}

// The old directory is read before the change. A TempDir entered this way should be declared
// first, so that it is removed after the process has left it.
ScopedCwd::ScopedCwd(const fs::path& dir) : m_Old(fs::current_path()) {
    fs::current_path(dir);
}
ScopedCwd::~ScopedCwd() {
    fs::current_path(m_Old);
}

std::string_view GuardedPage::Place(std::string_view text) {
    // With a page of 4096 bytes, a text of 5 starts at offset 4091 and ends at 4095. A later call
    // overwrites the same end, so an earlier view then shows the new bytes.
    char* at = m_pBase + m_nPage - text.size();
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
}

}  // namespace tagsmith::test
