#include "text/text_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "output/output_file.h"
#include "platform/fault.h"
#include "platform/file_error.h"
#include "platform/os.h"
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
            test::LineReader reader(path, "input file", block);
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

TEST(TextReader, BlocksContainWholeLinesAndTheWholeFile) {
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

// The open that a reader makes tells what Describe tells of the handle, from the host's one look
// at the file: its identity, its size, its time; and nothing where the describe step fails.
TEST(OpenForReading, TellsWhatDescribeTellsOfTheFile) {
    TempDir dir;
    const std::string path = dir / "in.txt";
    for (const std::string& text : {std::string(), std::string("abc\n"), std::string(70000, 'x')}) {
        WriteFile(path, text);
        os::FileFacts facts;
        const os::Handle h = os::OpenForReading(path, "input file", facts);
        const os::FileFacts described = os::Describe(h);
        os::CloseQuietly(h);
        EXPECT_TRUE(facts.id == described.id) << text.size();
        EXPECT_TRUE(facts.id == os::Inspect(path, "input file").id) << text.size();
        EXPECT_EQ(facts.regularSize, std::optional<std::uint64_t>(text.size()));
        EXPECT_EQ(facts.modified, described.modified) << text.size();
    }
    os::fault::SetHook([](const char* step) {
        return std::string_view(step) == "describe" ? os::fault::Effect::kIoError
                                                    : os::fault::Effect::kNone;
    });
    os::FileFacts facts;
    const os::Handle h = os::OpenForReading(path, "input file", facts);
    os::fault::SetHook(nullptr);
    os::CloseQuietly(h);
    EXPECT_FALSE(facts.regularSize.has_value()) << "a failed look tells no size";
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
        test::LineReader reader("in.txt", "input file");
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

TEST(TextWriter, LinesKnownToContainNoCrComeOutAsAnyOthers) {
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

// An old output in a directory of its own, dated an hour back so that whether it was written
// again shows in its time.
struct OldOutput {
    explicit OldOutput(const std::string& text) : path(dir / "out.txt") {
        WriteFile(path, text);
        before = fs::last_write_time(path) - std::chrono::hours(1);
        fs::last_write_time(path, before);
    }
    bool Untouched() const { return fs::last_write_time(path) == before; }

    TempDir dir;
    std::string path;
    fs::file_time_type before;
};

// Reads of the old output are counted: it is compared as the text is written, and read no
// further than the first difference; nothing is read back at the end.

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
        const OldOutput old(c.old);
        const test::StepCounter reads;
        test::NewText out(old.path, "output file");
        out.WriteString(c.text);
        const int written = reads.Seen("read at");
        out.Close();
        EXPECT_LE(reads.Seen("read at") - written, c.readsAtClose);
        EXPECT_LE(reads.Seen("read at"), c.readsInAll);
        EXPECT_EQ(ReadFile(old.path), c.text);
        EXPECT_EQ(old.Untouched(), c.old == c.text);
    }
}

// A text changed once it was settled (the number over the build-number file's head) is settled
// again, and Place puts the changed text in place: whether the old file is replaced or written in
// place (it has a second name), and whether the text was found equal to the old one or not.
TEST(OutputFile, ATextChangedAfterSettleIsSettledAgain) {
    const struct {
        const char* name;
        bool linked;
        std::string old;
    } cases[] = {
        {"replace, equal when settled", false, test::Host("same\n")},
        {"replace, different when settled", false, "older\n"},
        {"in place, equal when settled", true, test::Host("same\n")},
        {"in place, different when settled", true, "older\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir / "out.txt";
        WriteFile(path, c.old);
        if (c.linked) fs::create_hard_link(path, dir.Path() / "link.txt");
        OutputFile out(path, "output file");
        TextWriter text(out);
        test::WriteString(text, "same\n");
        text.Finish();
        out.Settle();
        out.OverwriteHead("S");
        out.Place();
        EXPECT_EQ(ReadFile(path), test::Host("Same\n")) << c.name;
        if (c.linked) {
            EXPECT_EQ(ReadFile(dir / "link.txt"), test::Host("Same\n")) << c.name;
        }
    }
}

// While the text equals the old output's first bytes, it is withheld, not written: an unchanged
// text of up to a block writes nothing, and one that turns out to differ comes out whole, also
// where the withheld bytes find no room beside the file and go in place. An empty write between
// the pieces changes nothing.
TEST(TextWriter, TextLikeTheOldOutputIsWithheldUntilItDiffers) {
    struct Case {
        const char* name;
        std::string text;
        bool firstWriteFull;
        int writesInAll;           // at most
        bool emptyWrites = false;  // an empty write after each piece
    };
    std::string old;
    for (int i = 0; old.size() < (600u << 10); ++i) old += "line " + std::to_string(i) + "\n";
    std::string late = old;
    late[late.size() - 2] ^= 1;
    const std::vector<Case> cases = {
        {"the same text", old, false, 0},
        {"a text that differs in its last piece", late, false, 2},
        {"a shorter text", old.substr(0, old.size() - 1), false, 1},
        {"a longer text", old + "more\n", false, 2},
        {"a text that differs late, with no room beside the file", late, true, 3},
        {"the same text, empty writes between its pieces", old, false, 0, true},
        {"a text that differs late, empty writes between its pieces", late, false, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OldOutput oldOutput(old);
        const test::StepCounter writes(c.firstWriteFull ? "write" : "");
        {
            OutputFile out(oldOutput.path, "output file");
            const std::size_t piece = c.text.size() / 3;  // three writes, the last the longest
            const auto write = [&](std::size_t at, std::size_t n) {
                out.Write(c.text.data() + at, n);
                if (c.emptyWrites) out.Write(c.text.data() + at + n, 0);
            };
            write(0, piece);
            write(piece, piece);
            write(2 * piece, c.text.size() - 2 * piece);
            out.Place();
        }
        EXPECT_LE(writes.Seen("write"), c.writesInAll);
        EXPECT_TRUE(ReadFile(oldOutput.path) == c.text);
        EXPECT_EQ(oldOutput.Untouched(), c.text == old);
        EXPECT_EQ(oldOutput.dir.Snapshot().size(), 1u) << "nothing is left beside the file";
    }
}

// An unchanged output of a few MiB writes nothing either: it is withheld past the first block. A
// longer one's text goes out from its first write: all of it would go out anyway.
TEST(TextWriter, TextLikeAnOldOutputOfSomeBlocksIsWithheld) {
    struct Case {
        const char* name;
        std::size_t oldSize;
        bool differsLate;
        int writesAtFirst;  // after the first of three writes
        int writesInAll;    // at most
    };
    const std::vector<Case> cases = {
        {"the same text of 1.5 MiB", 3u << 19, false, 0, 0},
        {"a text of 1.5 MiB that differs in its last piece", 3u << 19, true, 0, 2},
        {"the same text of 3 MiB", 3u << 20, false, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string old;
        for (int i = 0; old.size() < c.oldSize; ++i) old += "line " + std::to_string(i) + "\n";
        std::string text = old;
        if (c.differsLate) text[text.size() - 2] ^= 1;
        const OldOutput oldOutput(old);
        const test::StepCounter writes;
        {
            OutputFile out(oldOutput.path, "output file");
            const std::size_t piece = text.size() / 3;
            out.Write(text.data(), piece);
            EXPECT_EQ(writes.Seen("write"), c.writesAtFirst);
            out.Write(text.data() + piece, piece);
            out.Write(text.data() + 2 * piece, text.size() - 2 * piece);
            out.Place();
        }
        EXPECT_LE(writes.Seen("write"), c.writesInAll);
        EXPECT_TRUE(ReadFile(oldOutput.path) == text);
        EXPECT_EQ(oldOutput.Untouched(), text == old);
        EXPECT_EQ(oldOutput.dir.Snapshot().size(), 1u) << "nothing is left beside the file";
    }
}

// A text withheld until it differs gives the old bytes' memory back once it is written: a long
// line the reader still holds then has all of the run's memory.
TEST(TextWriter, AWithheldTextThatDiffersHoldsNoOldBytes) {
    std::string old;
    for (int i = 0; old.size() < (3u << 19); ++i) old += "line " + std::to_string(i) + "\n";
    TempDir dir;
    const std::string path = dir / "out.txt";
    WriteFile(path, old);
    OutputFile out(path, "output file");
    const std::size_t piece = old.size() / 2;
    out.Write(old.data(), piece);
    EXPECT_GE(out.HeldForComparing(), piece) << "the text's head is held";
    const std::string rest = old.substr(piece, old.size() - piece - 1) + "X";
    out.Write(rest.data(), rest.size());
    EXPECT_EQ(out.HeldForComparing(), 0u);
    out.Place();
    EXPECT_EQ(ReadFile(path), old.substr(0, piece) + rest);

    // A first write that differs only near its end has grown the buffer as far as it matched.
    WriteFile(path, old);
    OutputFile first(path, "output file");
    const std::string text = old.substr(0, piece - 1) + "X";
    first.Write(text.data(), text.size());
    EXPECT_EQ(first.HeldForComparing(), 0u);
    first.Place();
    EXPECT_EQ(ReadFile(path), text);
}

// Lines of a text of at least size bytes, each its own.
std::string NumberedLines(std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

// What an OutputFile that may restart did with a text given in pieces over an old output: the
// text is made again, whole, where a Restart asks for it.
struct ComparedOnly {
    bool restarted = false;
    int writes = 0;
    std::size_t heldPastTheBound = 0;  // held for comparing once past the withheld text's bound
    std::size_t heldAtTheEnd = 0;      // held once the text is complete
};
ComparedOnly WriteMayRestart(OutputFile& out, const std::string& text, std::size_t piece) {
    ComparedOnly r;
    const test::StepCounter writes;
    const auto all = [&] {
        for (std::size_t at = 0; at < text.size(); at += piece) {
            out.Write(text.data() + at, std::min(piece, text.size() - at));
            if (at + piece > (std::size_t{5} << 19) && r.heldPastTheBound == 0)
                r.heldPastTheBound = out.HeldForComparing();
        }
        out.EndText();
        r.heldAtTheEnd = out.HeldForComparing();
    };
    try {
        all();
    } catch (const OutputFile::Restart&) {
        r.restarted = true;
        out.StartOver();
        all();
    }
    out.Place();
    r.writes = writes.Seen("write");
    return r;
}

// Past the 2 MiB withheld in memory, a text that still equals an old output that may be made
// again is only compared: unchanged, it writes nothing and holds no more than a block of the old
// file; one that differs after the bound, or ends short, is made again and comes out right; one
// that differs within the bound is written on at once, as one whose maker cannot restart is.
TEST(TextWriter, TextLikeALongOldOutputIsComparedOnlyWhereItCanBeMadeAgain) {
    struct Case {
        const char* name;
        std::size_t differsAt;  // npos: the same text
        bool shorter;           // the text is the old one's head
        bool mayRestart;
        bool restarts;
    };
    constexpr std::size_t kSame = std::string::npos;
    const std::vector<Case> cases = {
        {"the same text", kSame, false, true, false},
        {"its last line differs", (std::size_t{3} << 20) - 3, false, true, true},
        {"a shorter text", kSame, true, true, true},
        {"it differs within the first MiB", 1000, false, true, false},
        {"the same text, which cannot be made again", kSame, false, false, false},
        {"its last line differs, and it cannot be made again", (std::size_t{3} << 20) - 3, false,
         false, false},
    };
    const std::string old = NumberedLines(std::size_t{3} << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.shorter ? old.substr(0, old.size() - 100) : old;
        if (c.differsAt != kSame) text[std::min(c.differsAt, text.size() - 2)] ^= 1;
        const OldOutput oldOutput(old);
        OutputFile out(oldOutput.path, "output file");
        if (c.mayRestart) out.AllowRestart();
        const ComparedOnly r = WriteMayRestart(out, text, std::size_t{256} << 10);
        EXPECT_EQ(r.restarted, c.restarts);
        EXPECT_TRUE(ReadFile(oldOutput.path) == text);
        EXPECT_EQ(oldOutput.Untouched(), text == old);
        EXPECT_EQ(oldOutput.dir.Snapshot().size(), 1u) << "nothing is left beside the file";
        if (text == old && c.mayRestart) {
            EXPECT_EQ(r.writes, 0) << "an unchanged text writes nothing";
            EXPECT_LE(r.heldPastTheBound, std::size_t{1} << 20) << "the withheld text went";
            EXPECT_EQ(r.heldAtTheEnd, 0u) << "the compare buffer went with the text's end";
        } else {
            EXPECT_GT(r.writes, 0);
        }
    }
}

// An old output that another program extends while the text is compared with it is no longer
// the text: the text replaces it, whether its like was withheld or compared only.
TEST(TextWriter, AnOldOutputThatGrowsMeanwhileIsReplaced) {
    for (const std::size_t size : {std::size_t{100} << 10, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const std::string text = NumberedLines(size);
        const OldOutput oldOutput(text);
        OutputFile out(oldOutput.path, "output file");
        out.AllowRestart();
        const auto all = [&] {
            for (std::size_t at = 0; at < text.size(); at += std::size_t{256} << 10)
                out.Write(text.data() + at, std::min(std::size_t{256} << 10, text.size() - at));
        };
        all();
        WriteFile(oldOutput.path, text + "appended\n");  // the same file, grown
        try {
            out.EndText();
        } catch (const OutputFile::Restart&) {
            out.StartOver();
            all();
            out.EndText();
        }
        out.Place();
        EXPECT_TRUE(ReadFile(oldOutput.path) == text);
    }
}

// A long line taken back while the text is compared only moves the comparison back: the same
// text again from there is still the old one, and a different one is made again.
TEST(TextWriter, ATextComparedOnlyIsRewoundByItsPosition) {
    const std::string old = NumberedLines(std::size_t{3} << 20);
    const std::size_t cut = std::size_t{5} << 19, back = std::size_t{9} << 18;  // 2.5, 2.25 MiB
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "the same text after the cut" : "another text after the cut");
        const OldOutput oldOutput(old);
        std::string text = old;
        if (!same) text[back + 10] ^= 1;
        OutputFile out(oldOutput.path, "output file");
        out.AllowRestart();
        const test::StepCounter writes;
        bool restarted = false;
        try {
            out.Write(old.data(), cut);
            out.Rewind(back);
            out.Write(text.data() + back, text.size() - back);
            out.EndText();
        } catch (const OutputFile::Restart&) {
            restarted = true;
            out.StartOver();
            out.Write(text.data(), text.size());
            out.EndText();
        }
        out.Place();
        EXPECT_EQ(restarted, !same);
        EXPECT_EQ(writes.Seen("write") == 0, same);
        EXPECT_TRUE(ReadFile(oldOutput.path) == text);
        EXPECT_EQ(oldOutput.Untouched(), same);
    }
}

TEST(TextWriter, WriteExistingNeitherCreatesNorEmpties) {
    TempDir dir;
    const std::string path = dir / "n.txt";
    EXPECT_THROW(TextWriter(path, "build-number file"), FileError);
    EXPECT_FALSE(fs::exists(path));
    WriteFile(path, "1000\n");
    TextWriter out(path, "build-number file");
    test::WriteString(out, "5\n");
    out.Close();
    EXPECT_EQ(ReadFile(path), test::Host("\n") == "\n" ? "5\n00\n" : "5\r\n0\n");
}

}  // namespace
}  // namespace tagsmith
