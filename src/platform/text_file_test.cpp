/*
 * Checks TextReader and TextWriter against real files, each test in its own scratch directory or
 * on a device. LineCases feeds both reader tests, one reading by line and one by block, so the two
 * ways of reading are held to the same contents. The writer tests run from construction through
 * writes to Close, then read the file back by its path, since a kCreate writer changes the target
 * only at Close. Several also count what is left in the directory, which shows up a forgotten
 * temporary file.
 */
#include "platform/text_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_error.h"
#include "test_util.h"

namespace tagsmith {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

// One file content and the lines ReadString must yield for it, line ends removed. The strings
// carry their own length, so a NUL inside is compared like any other byte.
struct LineCase {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
};

// Only the one CR directly before an LF belongs to the line end: "a\r\r\n" gives "a\r". The NUL
// case passes explicit lengths, 6 bytes in and 4 in the first line, because a plain literal would
// stop at the NUL.
std::vector<LineCase> LineCases() {
    // With 4096-byte blocks, one such line needs at least three reads, so a line must be pieced
    // together across refills.
    const std::string longLine(10000, 'x');  // longer than the smallest read buffer
    return {
        {"empty file", "", {}},
        {"LF", "a\nb\n", {"a", "b"}},
        {"CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"lone CR is a character", "a\rb\n", {"a\rb"}},
        {"CR CR LF keeps one CR", "a\r\r\n", {"a\r"}},
        {"no final line end", "a\nb", {"a", "b"}},
        {"final CR without LF is a character", "a\r", {"a\r"}},
        {"empty lines", "\n\r\n\n", {"", "", ""}},
        {"NUL and Ctrl-Z are ordinary",
         std::string("a\0b\x1a\nc", 6),
         {std::string("a\0b\x1a", 4), "c"}},
        {"line longer than the buffer",
         longLine + "\r\n" + longLine + "y",
         {longLine, longLine + "y"}},
    };
}

TEST(TextReader, SplitsLinesAsTheReadingRuleSays) {
    TempDir dir;
    const std::string path = dir / "in.txt";
    for (const auto& c : LineCases()) {
        WriteFile(path, c.content);
        // Both block sizes must give the same lines: where a refill falls, even between CR and LF,
        // may not show in the result.
        for (const std::size_t block : {std::size_t{4096}, TextReader::kMaxBlock}) {
            TextReader reader(path, "input file", block);
            std::vector<std::string> lines;
            // The leftover text proves that ReadString clears the line at the end of the file; for
            // the empty file, its first call already has to.
            std::string line = "junk";
            while (reader.ReadString(line)) lines.push_back(line);
            EXPECT_EQ(lines, c.lines) << c.name << ", block " << block;
            EXPECT_EQ(line, "") << c.name;
            EXPECT_FALSE(reader.ReadString(line)) << c.name << ": stays at the end";
        }
    }
}

TEST(TextReader, BlocksHoldWholeLinesAndTheWholeFile) {
    TempDir dir;
    const std::string path = dir / "in.txt";
    for (const auto& c : LineCases()) {
        WriteFile(path, c.content);
        TextReader reader(path, "input file", 4096);
        std::string joined;
        std::string_view block;
        while (reader.ReadBlock(block)) {
            // An assertion that stops the test, because a reader returning empty blocks forever
            // would keep this loop running.
            ASSERT_FALSE(block.empty()) << c.name;
            joined.append(block);
            // Until the whole content has been joined, more blocks follow, so this one must end at
            // a line end. Just the last block may lack it.
            if (joined.size() < c.content.size()) {
                EXPECT_EQ(block.back(), '\n') << c.name;
            }
        }
        EXPECT_EQ(joined, c.content) << c.name;
    }
}

TEST(TextReader, MissingFileIsAFileError) {
    TempDir dir;
    try {
        TextReader reader(dir / "nope.txt", "rules file");
        FAIL() << "opened a missing file";
    } catch (const FileError& e) {
        EXPECT_EQ(e.Operation(), "open");
        EXPECT_EQ(e.Role(), "rules file");
        EXPECT_EQ(e.Reason(), "No such file or directory");
    }
    EXPECT_THROW(TextReader("", "build-number file"), FileError);
    // The explicit length keeps the NUL in the path; without it the literal would be the path "a".
    EXPECT_THROW(TextReader(std::string("a\0b", 3), "rules file"), FileError);
}

TEST(TextReader, DirectoryFailsOnRead) {
    TempDir dir;
    // Opening a directory for reading succeeds on POSIX, so the constructor stands outside the try
    // block and the error is expected from the first read.
    TextReader reader(dir.Path().string(), "input file");
    std::string line;
    try {
        reader.ReadString(line);
        FAIL() << "read a directory";
    } catch (const FileError& e) {
        EXPECT_EQ(e.Operation(), "read");
    }
}

// A CR survives unless an LF follows it directly: "a\r" becomes "a\r\n", its CR kept as a
// character and the missing LF added. Empty input stays empty and gains no line end.
TEST(TextWriter, WriteLinesEndsEveryLineWithTheHostLineEnd) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"a\nb\n", "a\nb\n"}, {"a\r\nb\r\n", "a\nb\n"}, {"a\rb\n", "a\rb\n"}, {"a\r\r\n", "a\r\n"},
        {"a", "a\n"},         {"a\r", "a\r\n"},         {"\r\n\r\n", "\n\n"}, {"", ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        TextWriter out(dir / "out.txt", "output file", TextWriter::Mode::kCreate);
        out.WriteLines(c.in);
        out.Close();
        EXPECT_EQ(ReadFile(dir / "out.txt"), c.out) << c.in;
    }
}

// Creating a file for writing while this process reads it fails before anything is emptied,
// whatever path names it.
TEST(TextWriter, RefusesToCreateAFileThatIsOpenForReading) {
    TempDir dir;
    const test::ScopedCwd cwd(dir.Path());
    WriteFile("in.txt", "keep\n");
    fs::create_directory("sub");
    fs::create_symlink("in.txt", "link.txt");
    fs::create_hard_link("in.txt", "hard.txt");
    // Stays open through the whole loop, since the refusal depends on a reader holding the file.
    TextReader reader("in.txt", "input file");
    // The hard link is the hardest of these: no path resolution leads from it to in.txt, so the
    // files' identity has to be compared.
    for (const char* path : {"in.txt", "./in.txt", "sub/../in.txt", "link.txt", "hard.txt"}) {
        try {
            TextWriter out(path, "output file", TextWriter::Mode::kCreate);
            FAIL() << path << " was created";
        } catch (const FileError& e) {
            EXPECT_STREQ(e.what(), ("cannot create output file '" + std::string(path) +
                                    "': it is the same file as the input file")
                                       .c_str());
        }
        EXPECT_EQ(ReadFile("in.txt"), "keep\n");
    }
    // The three are in.txt, link.txt and hard.txt; the directory sub is not counted.
    EXPECT_EQ(dir.Snapshot().size(), 3u) << "no temporary file is left";
}

TEST(TextWriter, OldFileStaysUntilTheNewOneIsComplete) {
    TempDir dir;
    const std::string path = dir / "out.txt";
    WriteFile(path, "old\n");
    {
        TextWriter out(path, "output file", TextWriter::Mode::kCreate);
        out.WriteString(std::string(3 << 20, 'n'));  // more than the buffer: some is written
        EXPECT_EQ(ReadFile(path), "old\n");
        // destroyed without Close, as when an error unwinds the run
    }
    EXPECT_EQ(ReadFile(path), "old\n");
    EXPECT_EQ(dir.Snapshot().size(), 1u) << "the temporary file is removed";

    // A second writer on the same path must work after the abandoned one.
    TextWriter out(path, "output file", TextWriter::Mode::kCreate);
    out.WriteString("new\n");
    out.Close();
    EXPECT_EQ(ReadFile(path), "new\n");
    EXPECT_EQ(dir.Snapshot().size(), 1u);
}

// Keeps the permission, set-id and sticky bits and drops the file type.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(TextWriter, ReplacementKeepsModeAndNewFilesGetTheUmaskDefault) {
    TempDir dir;
    const std::string kept = dir / "kept.txt", fresh = dir / "fresh.txt";
    WriteFile(kept, "old\n");
    ::chmod(kept.c_str(), 0751);
    // The umask belongs to the whole process, so it is put back before the modes are checked. With
    // 027 a new file gets 0666 less 027, which is 0640, while 0751 can stay whole only if the mask
    // is not applied to it: masked, it would be 0750.
    const mode_t mask = ::umask(027);
    for (const auto& path : {kept, fresh}) {
        TextWriter out(path, "output file", TextWriter::Mode::kCreate);
        out.WriteString("new\n");
        out.Close();
        EXPECT_EQ(ReadFile(path), "new\n");
    }
    ::umask(mask);
    EXPECT_EQ(ModeOf(kept), 0751u);
    EXPECT_EQ(ModeOf(fresh), 0640u);
}

TEST(TextWriter, SymlinkStaysAndItsTargetIsReplaced) {
    TempDir dir;
    fs::create_directory(dir.Path() / "real");
    WriteFile(dir / "real/target.txt", "old\n");
    fs::create_symlink("real/target.txt", dir.Path() / "link.txt");
    TextWriter out(dir / "link.txt", "output file", TextWriter::Mode::kCreate);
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
    // A time far in the past, so that any rewrite would show as a newer modification time.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    struct stat before {};
    ::stat(path.c_str(), &before);

    TextWriter out(path, "output file", TextWriter::Mode::kCreate);
    out.WriteString("same\n");
    out.Close();

    struct stat after {};
    ::stat(path.c_str(), &after);
    // A file renamed over the old one would bring its own inode number.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtime, 1000000000);
    EXPECT_EQ(dir.Snapshot().size(), 1u);

    // A change of the same length is not mistaken for equality.
    TextWriter other(path, "output file", TextWriter::Mode::kCreate);
    other.WriteString("sane\n");
    other.Close();
    EXPECT_EQ(ReadFile(path), "sane\n");
}

TEST(TextWriter, WriteExistingNeitherCreatesNorEmpties) {
    TempDir dir;
    const std::string path = dir / "n.txt";
    EXPECT_THROW(TextWriter(path, "build-number file", TextWriter::Mode::kWriteExisting),
                 FileError);
    EXPECT_FALSE(fs::exists(path));
    WriteFile(path, "1000\n");
    TextWriter out(path, "build-number file", TextWriter::Mode::kWriteExisting);
    out.WriteString("5\n");
    out.Close();
    // The two bytes written cover "10" and the remaining "00\n" stays: this mode writes from the
    // start and does not shorten the file.
    EXPECT_EQ(ReadFile(path), "5\n00\n");
}

TEST(TextWriter, DeviceIsWrittenInPlace) {
    TextWriter out("/dev/null", "output file", TextWriter::Mode::kCreate);
    out.WriteString("x\n");
    // Only the lack of an error can be checked, as /dev/null gives nothing back to read.
    EXPECT_NO_THROW(out.Close());
}

TEST(TextWriter, FailedWriteIsAFileError) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TextWriter out("/dev/full", "output file", TextWriter::Mode::kCreate);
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
