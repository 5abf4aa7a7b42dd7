#include "text/text_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/file_error.h"
#include "test_util.h"

namespace tagsmith {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

struct LineCase {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
};

std::vector<LineCase> LineCases() {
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
        {"CR LF across the first read's end",
         std::string(4095, 'x') + "\r\ny",
         {std::string(4095, 'x'), "y"}},
        // Lines of many blocks in a row, short ones between: the grown buffer moves its tail
        // after each.
        {"lines of many blocks",
         std::string(30000, 'a') + "\n" + "b\r\n" + std::string(50000, 'c') + "\n\n" +
             std::string(40000, 'd') + "\r\n" + std::string(20000, 'e'),
         {std::string(30000, 'a'), "b", std::string(50000, 'c'), "", std::string(40000, 'd'),
          std::string(20000, 'e')}},
    };
}

TEST(TextReader, SplitsLinesAsTheReadingRuleSays) {
    TempDir dir;
    const std::string path = dir / "in.txt";
    for (const auto& c : LineCases()) {
        WriteFile(path, c.content);
        for (const std::size_t block : {std::size_t{4096}, TextReader::kMaxBlock}) {
            TextReader reader(path, "input file", block);
            std::vector<std::string> lines;
            std::string_view line = "junk";
            while (reader.ReadLine(line)) lines.emplace_back(line);
            EXPECT_EQ(lines, c.lines) << c.name << ", block " << block;
            EXPECT_EQ(line, "") << c.name;
            EXPECT_FALSE(reader.ReadLine(line)) << c.name << ": stays at the end";
        }
    }
}

// A watcher of long lines that checks what it is shown, and answers as told: nothing new, the
// line's LF where it sees it, or takes lines in pieces of 7 or 64 bytes (kNone: no watcher).
struct CheckingWatcher final : LineWatcher {
    enum class Answer { kNone, kNothingNew, kTheLf, kPiecesOf7, kPiecesOf64 };
    CheckingWatcher(const std::string& content, Answer answer) : text(content), how(answer) {}
    std::size_t Look(std::string_view line, std::size_t noLf) override {
        ++calls;
        EXPECT_EQ(text.compare(joined.size(), line.size(), line), 0) << "the line as in the file";
        EXPECT_TRUE(inLine || joined.empty() || joined.back() == '\n') << "a line's start";
        EXPECT_LE(noLf, line.size());
        EXPECT_EQ(line.substr(0, noLf).find('\n'), std::string_view::npos);
        const std::size_t lf = line.find('\n', noLf);
        return how == Answer::kTheLf && lf != std::string_view::npos ? lf : noLf;
    }
    std::size_t PieceSize(std::string_view line) const override {
        EXPECT_EQ(line.find('\n'), std::string_view::npos);
        return how == Answer::kPiecesOf7 ? 7 : how == Answer::kPiecesOf64 ? 64 : 0;
    }
    void TakePiece(std::string_view piece) override {
        ++pieces;
        EXPECT_EQ(text.compare(joined.size(), piece.size(), piece), 0) << "the line's next bytes";
        EXPECT_EQ(piece.find('\n'), std::string_view::npos);
        EXPECT_LE(piece.size(), PieceSize(piece));
        EXPECT_GE(piece.size() + 1, PieceSize(piece)) << "one short only for a CR last of all";
        joined.append(piece);
        EXPECT_FALSE(joined.back() == '\r' && text[joined.size()] == '\n')
            << "the CR of a CR LF line end is no part of a piece";
        inLine = true;
    }
    const std::string& text;
    Answer how;
    std::string joined;   // the blocks and pieces so far
    bool inLine = false;  // the next block starts with the rest of a line in pieces
    int calls = 0;
    int pieces = 0;
};

TEST(TextReader, BlocksHoldWholeLinesAndTheWholeFile) {
    TempDir dir;
    const std::string path = dir / "in.txt";
    using Answer = CheckingWatcher::Answer;
    for (const auto& c : LineCases()) {
        WriteFile(path, c.content);
        for (const Answer answer : {Answer::kNone, Answer::kNothingNew, Answer::kTheLf,
                                    Answer::kPiecesOf7, Answer::kPiecesOf64}) {
            TextReader reader(path, "input file", 4096);
            CheckingWatcher watcher(c.content, answer);
            std::string& joined = watcher.joined;
            std::string_view block;
            while (reader.ReadBlock(block, answer == Answer::kNone ? nullptr : &watcher)) {
                ASSERT_FALSE(block.empty()) << c.name;
                joined.append(block);
                watcher.inLine = false;
                if (joined.size() < c.content.size()) {
                    EXPECT_EQ(block.back(), '\n') << c.name;
                }
            }
            EXPECT_EQ(joined, c.content) << c.name;
            // Lines longer than the buffer go in pieces; those that fit are held whole.
            const bool pieces = answer == Answer::kPiecesOf7 || answer == Answer::kPiecesOf64;
            if (answer != Answer::kNone && !pieces &&
                c.content.find(std::string(10000, 'a')) == 0) {
                EXPECT_GT(watcher.calls, 0) << c.name << ": a long line is shown while read";
            }
            EXPECT_EQ(watcher.pieces > 0, pieces && c.content.size() > 4096) << c.name;
        }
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
        EXPECT_EQ(e.Reason(), test::SystemText(test::Failure::kNoSuchFile));
    }
    EXPECT_THROW(TextReader("", "build-number file"), FileError);
    EXPECT_THROW(TextReader(std::string("a\0b", 3), "rules file"), FileError);
}

// A directory fails at the open on every host, named as one (Windows itself would say only that
// access is denied).
TEST(TextReader, DirectoryFailsAtTheOpenNamedAsOne) {
    TempDir dir;
    try {
        TextReader reader(dir.Path().string(), "input file");
        FAIL() << "opened a directory";
    } catch (const FileError& e) {
        EXPECT_EQ(e.Operation(), "open");
        EXPECT_EQ(e.Reason(), kIsDirectory);
    }
}

// Creating a file for writing while this process reads it fails before anything is made or
// emptied, whatever path names it. The tool's refusal of an output that is its input is decided
// here alone; one end-to-end row shows the message.
TEST(TextWriter, RefusesToCreateAFileThatIsOpenForReading) {
    TempDir dir;
    const test::ScopedCwd cwd(dir.Path());
    WriteFile("in.txt", "keep\n");
    std::filesystem::create_directory("sub");
    {
        // (Windows opens the file for this reader alone: the test reads it through the reader.)
        TextReader reader("in.txt", "input file");
        const std::vector<std::string> paths = {"in.txt", "./in.txt", "sub/../in.txt",
                                                (dir.Path() / "in.txt").string()};
        for (const std::string& path : paths) {
            try {
                test::NewText out(path, "output file");
                FAIL() << path << " was created";
            } catch (const FileError& e) {
                EXPECT_STREQ(e.what(), ("cannot create output file '" + EscapeForMessage(path) +
                                        "': it is the same file as the input file")
                                           .c_str());
            }
        }
        std::string_view line;
        ASSERT_TRUE(reader.ReadLine(line));
        EXPECT_EQ(line, "keep") << "the file was emptied";
    }
    EXPECT_EQ(dir.Snapshot(), (std::map<std::string, std::string>{{"in.txt", "keep\n"}}))
        << "no temporary file is left";
}

TEST(TextWriter, WriteLinesEndsEveryLineWithTheHostLineEnd) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"a\nb\n", "a\nb\n"}, {"a\r\nb\r\n", "a\nb\n"}, {"a\rb\n", "a\rb\n"}, {"a\r\r\n", "a\r\n"},
        {"a", "a\n"},         {"a\r", "a\r\n"},         {"\r\n\r\n", "\n\n"}, {"", ""},
    };  // the results as lines ended by "\n", which becomes the host's line end
    TempDir dir;
    for (const auto& c : cases) {
        test::NewText out(dir / "out.txt", "output file");
        out.WriteLines(c.in);
        out.Close();
        EXPECT_EQ(ReadFile(dir / "out.txt"), test::Host(c.out)) << c.in;
    }
}

TEST(TextWriter, LinesKnownToHoldNoCrComeOutAsAnyOthers) {
    // Large enough to grow the buffer to its full size and flush it several times over.
    std::string text;
    for (int i = 0; text.size() < (std::size_t{3} << 20); ++i)
        text +=
            std::string(static_cast<std::size_t>(i % 53), static_cast<char>('a' + i % 26)) + "\n";
    TempDir dir;
    for (const std::string& in : {text, text + "last line without its end", std::string("\n\n")}) {
        test::NewText out(dir / "out.txt", "output file");
        out.WriteLines(in, true);
        out.Close();
        const std::string want = in.back() == '\n' ? in : in + "\n";
        EXPECT_TRUE(ReadFile(dir / "out.txt") == test::Host(want)) << in.size() << " bytes";
    }
}

TEST(CopyWithCrLf, PutsACrBeforeEachLfAndStoresNoFurtherThanItsRoom) {
    // Every length around the chunk sizes, with LFs at the start, the end, inside, and in a row.
    for (std::size_t n = 0; n <= 80; ++n) {
        for (const std::size_t every : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 81}) {
            std::string in(n, 'x');
            for (std::size_t i = 0; every && i < n; ++i)
                if (i % every == 0 || i + 1 == n) in[i] = '\n';
            std::string want;
            for (const char c : in) want += c == '\n' ? std::string("\r\n") : std::string(1, c);
            std::string out(2 * n + 8 + 16, '#');
            const std::size_t written = CopyWithCrLf(in.data(), n, out.data());
            EXPECT_EQ(out.substr(0, written), want) << n << " " << every;
            EXPECT_EQ(out.substr(2 * n + 8), std::string(16, '#')) << n << " " << every;
        }
    }
}

TEST(FindBareLf, FindsTheFirstLfWithoutACrBeforeIt) {
    // Texts of x, CR and LF of every length around the chunk size, from a fixed sequence, with
    // CR LF across chunk boundaries among them.
    std::uint32_t seed = 1;
    for (std::size_t n = 0; n <= 48; ++n) {
        for (int round = 0; round < 40; ++round) {
            std::string text;
            for (std::size_t i = 0; i < n; ++i) {
                seed = seed * 1103515245u + 12345u;
                text += "xxx\r\r\n\n"[(seed >> 16) % 7];
            }
            std::size_t want = 0;
            while (want < n && !(text[want] == '\n' && (want == 0 || text[want - 1] != '\r')))
                ++want;
            const char* got = FindBareLf(text.data(), text.data() + n);
            EXPECT_EQ(got ? static_cast<std::size_t>(got - text.data()) : n, want) << n;
        }
    }
}

TEST(TextWriter, OldFileStaysUntilTheNewOneIsComplete) {
    TempDir dir;
    const std::string path = dir / "out.txt";
    WriteFile(path, "old\n");
    {
        test::NewText out(path, "output file");
        out.WriteString(std::string(3 << 20, 'n'));  // more than the buffer: some is written
        EXPECT_EQ(ReadFile(path), "old\n");
        // destroyed without Close, as when an error unwinds the run
    }
    EXPECT_EQ(ReadFile(path), "old\n");
    EXPECT_EQ(dir.Snapshot().size(), 1u) << "the temporary file is removed";

    test::NewText out(path, "output file");
    out.WriteString("new\n");
    out.Close();
    EXPECT_EQ(ReadFile(path), test::Host("new\n"));
    EXPECT_EQ(dir.Snapshot().size(), 1u);
}

// Reads of the old output are counted: it is compared as the text is written, and read no
// further than the first difference; nothing is read back at the end.
int g_nReads = 0;
os::fault::Effect CountReads(const char* step) {
    if (std::string_view(step) == "read at") ++g_nReads;
    return os::fault::Effect::kNone;
}

TEST(TextWriter, OldOutputIsComparedAsTheTextIsWritten) {
    struct Case {
        const char* name;
        std::string old, text;
        int readsAtClose, readsInAll;  // at most; Close writes the writer's last bytes
    };
    const std::string big(3 << 20, 'n');  // several writes of the writer's buffer
    const std::vector<Case> cases = {
        {"the same text", big, big, 1, 1 << 20},
        {"a text that differs at once", big, "m" + big.substr(1), 1, 1},
        {"a longer text", big, big + "n", 1, 1 << 20},
        {"a shorter text", big, big.substr(1), 1, 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "out.txt";
        WriteFile(path, c.old);
        const auto before = fs::last_write_time(path) - std::chrono::hours(1);
        fs::last_write_time(path, before);
        g_nReads = 0;
        os::fault::SetHook(CountReads);
        test::NewText out(path, "output file");
        out.WriteString(c.text);
        const int written = g_nReads;
        out.Close();
        os::fault::SetHook(nullptr);
        EXPECT_LE(g_nReads - written, c.readsAtClose);
        EXPECT_LE(g_nReads, c.readsInAll);
        EXPECT_EQ(ReadFile(path), c.text);
        EXPECT_EQ(fs::last_write_time(path) == before, c.old == c.text);
    }
}

TEST(TextWriter, WriteExistingNeitherCreatesNorEmpties) {
    TempDir dir;
    const std::string path = dir / "n.txt";
    EXPECT_THROW(TextWriter(path, "build-number file", TextWriter::Mode::kWriteExisting),
                 FileError);
    EXPECT_FALSE(fs::exists(path));
    WriteFile(path, "1000\n");
    TextWriter out(path, "build-number file", TextWriter::Mode::kWriteExisting);
    test::WriteString(out, "5\n");
    out.Close();
    EXPECT_EQ(ReadFile(path), test::Host("\n") == "\n" ? "5\n00\n" : "5\r\n0\n");
}

}  // namespace
}  // namespace tagsmith
