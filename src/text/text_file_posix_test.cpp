// TextReader and TextWriter where POSIX hosts differ: modes, links, devices, directories.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/fault.h"
#include "platform/file_error.h"
#include "test_util.h"
#include "text/text_file.h"

namespace tagsmith {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

// A regular file is read as far as its size when opened, so that its end needs no read of its
// own.
TEST(TextReader, ReadsAFileAsItWasOpened) {
    TempDir dir;
    const std::string path = dir / "in.txt";
    const std::string first(5000, 'a');  // beyond the smallest block
    WriteFile(path, first + "\nb");
    for (const std::size_t block : {std::size_t{4096}, TextReader::kMaxBlock}) {
        test::LineReader reader(path, "input file", block);
        WriteFile(path, first + "\nbcd\n");  // in place: the reader's file grows
        std::vector<std::string> lines;
        std::string_view line;
        while (reader.ReadLine(line)) lines.emplace_back(line);
        ASSERT_EQ(lines.size(), 2u) << "block " << block;
        EXPECT_EQ(lines[0].size(), first.size()) << "block " << block;
        EXPECT_EQ(lines[1], "b") << "block " << block;
        WriteFile(path, first + "\nb");
    }
}

// A regular file that says it holds nothing, as those of /proc do, is still read to its end.
// Only a regular file named by its own path is read again from its start by a new open: not a
// FIFO, nor a file named through a descriptor of this process, whose position a new open may
// share (/dev/stdin as BSD hosts have it).
TEST(TextReader, OnlyARegularFileByItsOwnNameIsRereadable) {
    TempDir dir;
    const std::string file = dir / "in.txt", pipe = dir / "pipe";
    WriteFile(file, "text\n");
    EXPECT_TRUE(TextReader(file, "input file").Rereadable());
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(TextReader("/dev/fd/" + std::to_string(fd), "input file").Rereadable());
    const std::string link = dir / "link";
    std::filesystem::create_symlink("/dev/fd/" + std::to_string(fd), link);
    EXPECT_FALSE(TextReader(link, "input file").Rereadable()) << "a link to a descriptor";
    ::close(fd);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int writer = ::open(pipe.c_str(), O_RDWR);  // a FIFO opens for reading at once then
    ASSERT_GE(writer, 0);
    EXPECT_FALSE(TextReader(pipe, "input file").Rereadable());
    ::close(writer);
}

TEST(TextReader, ReadsAFileOfSizeZeroToItsEnd) {
    struct stat st {};
    if (::stat("/proc/self/status", &st) != 0) GTEST_SKIP() << "no /proc here";
    ASSERT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(st.st_size, 0) << "this /proc gives sizes";
    test::LineReader proc("/proc/self/status", "input file");
    std::vector<std::string> lines;
    std::string_view line;
    while (proc.ReadLine(line)) lines.emplace_back(line);
    ASSERT_GT(lines.size(), 5u);
    EXPECT_EQ(lines.front().rfind("Name:", 0), 0u);
}

// The same refusal as in text_file_test.cpp, for the names only POSIX hosts give a file freely.
TEST(TextWriter, RefusesToCreateAFileThatIsOpenForReadingByAnyOfItsLinks) {
    TempDir dir;
    const test::ScopedCwd cwd(dir.Path());
    WriteFile("in.txt", "keep\n");
    fs::create_directory("sub");
    fs::create_symlink("in.txt", "link.txt");
    fs::create_hard_link("in.txt", "hard.txt");
    TextReader reader("in.txt", "input file");
    for (const char* path : {"link.txt", "hard.txt", "sub/../link.txt"}) {
        try {
            test::NewText out(path, "output file");
            FAIL() << path << " was created";
        } catch (const FileError& e) {
            EXPECT_STREQ(e.what(), ("cannot create output file '" + std::string(path) +
                                    "': it is the same file as the input file")
                                       .c_str());
        }
        EXPECT_EQ(ReadFile("in.txt"), "keep\n");
    }
    EXPECT_EQ(dir.Snapshot().size(), 3u) << "no temporary file is left";
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Takes unnamed temporary files away while in scope, as a file system without them does.
struct NoUnnamedFiles {
    NoUnnamedFiles() {
        os::fault::SetHook([](const char* step) {
            return std::string_view(step) == "create unnamed temporary" ? os::fault::Effect::kDenied
                                                                        : os::fault::Effect::kNone;
        });
    }
    ~NoUnnamedFiles() { os::fault::SetHook(nullptr); }
};

TEST(TextWriter, ReplacementKeepsModeAndNewFilesGetTheUmaskDefault) {
    // Under 002 a new file's mode tells 0666 from 0644 or 0600; under 027 it tells 0640 apart.
    // Both ways a temporary file is made: unnamed, and named from its start.
    for (const auto& [umask, expected, unnamed] : {std::tuple{mode_t{027}, 0640u, true},
                                                   {mode_t{002}, 0664u, true},
                                                   {mode_t{027}, 0640u, false},
                                                   {mode_t{002}, 0664u, false}}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary files" : "no unnamed temporary files");
        std::optional<NoUnnamedFiles> named;
        if (!unnamed) named.emplace();
        TempDir dir;
        const std::string kept = dir / "kept.txt", fresh = dir / "fresh.txt";
        WriteFile(kept, "old\n");
        ::chmod(kept.c_str(), 0751);
        const mode_t mask = ::umask(umask);
        for (const auto& path : {kept, fresh}) {
            test::NewText out(path, "output file");
            out.WriteString("new\n");
            out.Close();
            EXPECT_EQ(ReadFile(path), "new\n");
        }
        ::umask(mask);
        EXPECT_EQ(ModeOf(kept), 0751u) << "umask " << umask;
        EXPECT_EQ(ModeOf(fresh), expected) << "umask " << umask;
    }
}

TEST(TextWriter, SymlinkStaysAndItsTargetIsReplaced) {
    TempDir dir;
    fs::create_directory(dir.Path() / "real");
    WriteFile(dir / "real/target.txt", "old\n");
    fs::create_symlink("real/target.txt", dir.Path() / "link.txt");
    test::NewText out(dir / "link.txt", "output file");
    out.WriteString("new\n");
    out.Close();
    EXPECT_TRUE(fs::is_symlink(dir.Path() / "link.txt"));
    EXPECT_EQ(ReadFile(dir / "real/target.txt"), "new\n");
    EXPECT_EQ(dir.Snapshot().size(), 2u);
}

TEST(TextWriter, IdenticalOutputLeavesTheFileUntouched) {
    TempDir dir;
    const std::string path = dir / "out.txt";
    WriteFile(path, "same\n");
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    struct stat before {};
    ::stat(path.c_str(), &before);

    test::NewText out(path, "output file");
    out.WriteString("same\n");
    out.Close();

    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtime, 1000000000);
    EXPECT_EQ(dir.Snapshot().size(), 1u);

    // A change of the same length is not mistaken for equality, wherever it lies: the
    // comparison covers the whole text, not a first block of it.
    for (const std::size_t at : {std::size_t{1}, std::size_t{200} << 10}) {
        std::string same(256 << 10, 'x'), text = same;
        text[at] = 'y';
        WriteFile(path, same);
        test::NewText other(path, "output file");
        other.WriteString(text);
        other.Close();
        EXPECT_EQ(ReadFile(path), text) << "a difference at byte " << at;
    }
}

TEST(TextWriter, DeviceIsWrittenInPlace) {
    test::NewText out("/dev/null", "output file");
    out.WriteString("x\n");
    EXPECT_NO_THROW(out.Close());
}

// A FIFO takes large spans straight from where they are, wherever that is in memory; small
// pieces around them still come out in order.
TEST(TextWriter, StreamGetsLargeSpansUncopiedAndInOrder) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string big(700 * 1024 + 3, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    const std::string expected = "head\n" + big.substr(1) + "\nmid\n" + big + "\ntail\n";
    std::string got;
    std::thread reader([&] { got = ReadFile(fifo); });
    {
        test::NewText out(fifo, "output file");
        out.WriteLines("head");
        out.WriteLines(std::string_view(big).substr(1));  // an odd address
        out.WriteLines("mid");
        out.WriteLines(big);
        out.WriteLines("tail");
        out.Close();
    }
    reader.join();
    EXPECT_TRUE(got == expected) << "got " << got.size() << " bytes, expected " << expected.size();
}

TEST(TextWriter, FailedWriteIsAFileError) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    test::NewText out("/dev/full", "output file");
    out.WriteString("x\n");  // buffered: the failure shows when it is written out
    try {
        out.Close();
        FAIL() << "a write to /dev/full succeeded";
    } catch (const FileError& e) {
        EXPECT_EQ(e.Operation(), "write");
        EXPECT_EQ(e.Reason(), "No space left on device");
    }
}

}  // namespace
}  // namespace tagsmith
