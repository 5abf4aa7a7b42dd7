// End-to-end cases whose behaviour or wording belongs to POSIX hosts: byte paths, links, FIFOs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"
#include "test_util.h"
#include "test_util_posix.h"

namespace tagsmith {
namespace {

using namespace e2e;
using test::RunTool;
using test::TempDir;
namespace fs = std::filesystem;

TEST(EndToEndPosix, Table) {
    RunCases({
        {"rules file without a path line", With(kTypical, {{"rules.txt", "# nothing\n\n"}}), kArgs,
         2, "",
         "tagsmith: cannot read rules file 'rules.txt': it names no build-number file: its lines "
         "(2) "
         "are all comments or empty (a line that starts with '#' is a comment); were the arguments "
         "swapped? The rules file comes first: FileWithRules FileToRead FileToWrite [Number]\n",
         With(kTypical, {{"rules.txt", "# nothing\n\n"}})},
        {"escape sequence in a path is shown escaped",
         kTypical,
         {"rules.txt", "in\x1b[2J.txt", "out.txt"},
         2,
         "",
         "tagsmith: cannot open input file 'in\\x1B[2J.txt': No such file or directory\n",
         kTypical},
        {"empty output path fails before anything is read",
         kTypical,
         {"rules.txt", "in.txt", ""},
         2,
         "",
         "tagsmith: cannot create output file '': No such file or directory\n",
         kTypical},
        {"a literal backslash-x in a path is not an escaped byte",
         With(kTypical, {{"rules.txt", "v\\x0A.txt\n"}}), kArgs, 2, "",
         ErrorLine("cannot open build-number file 'v\\x5Cx0A.txt': No such file or directory" +
                   NamedOn(1)),
         With(kTypical, {{"rules.txt", "v\\x0A.txt\n"}})},
        // The rules file is UTF-8 here: a PATTERN and a LINE beyond ASCII reach UTF-16 text as
        // its own characters (U+2014 EM DASH, U+00E9), a character beyond the BMP as a pair.
        {"UTF-16 text, PATTERN and LINE beyond ASCII",
         With(kTypical,
              {{"rules.txt", "version.txt\n\xE2\x80\x94->:\xC3\xA9\xF0\x9F\x98\x80 {BuildNr}\n"},
               {"in.txt", std::string("\xFF\xFE\x14\x20\n\0", 6)}}),
         kArgs, 0, "", "",
         With(kTypical,
              {{"rules.txt", "version.txt\n\xE2\x80\x94->:\xC3\xA9\xF0\x9F\x98\x80 {BuildNr}\n"},
               {"in.txt", std::string("\xFF\xFE\x14\x20\n\0", 6)},
               {"version.txt", "42\n"},
               {"out.txt", std::string("\xFF\xFE\xE9\0\x3D\xD8\x00\xDE \0"
                                       "4\0"
                                       "2\0\n\0",
                                       16)}})},
        // The path as the rules file has it, byte for byte (Windows shows it as its code page
        // reads it: e2e_win32_test).
        {"BOM in the path line", With(kTypical, {{"rules.txt", "#\n\xEF\xBB\xBFversion.txt\n"}}),
         kArgs, 2, "",
         ErrorLine("cannot open build-number file '\\xEF\\xBB\\xBFversion.txt': No such file or "
                   "directory" +
                   NamedOn(2)),
         With(kTypical, {{"rules.txt", "#\n\xEF\xBB\xBFversion.txt\n"}})},
        {"directory as input",
         With(kTypical, {}),
         {"rules.txt", ".", "out.txt"},
         2,
         "",
         "tagsmith: cannot open input file '.': it is a directory\n",
         kTypical},
    });
}

TEST(EndToEndPosix, FifoAsOutputIsWrittenInPlace) {
    TempDir dir;
    test::Populate(dir, kTypical);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const pid_t reader = ::fork();
    if (reader == 0) {
        const std::string got = test::ReadFile(dir / "pipe");
        ::_exit(got == "first\nBuild: 42\nthird\n" ? 0 : 1);
    }
    const auto r = RunTool({"rules.txt", "in.txt", "pipe"}, dir.Path().string());
    // A run that failed before it opened the FIFO leaves the reader waiting for a writer: this
    // one gives it the end of the file, so that the test fails instead of hanging.
    if (const int writer = ::open((dir / "pipe").c_str(), O_WRONLY | O_NONBLOCK); writer >= 0)
        ::close(writer);
    EXPECT_EQ(test::Wait(reader), 0) << "the reader saw other text";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFile(dir / "version.txt"), "42\n");
}

// An input that cannot be read again (a FIFO) is not compared only past what an output withholds:
// a text like a long old output but for its last line is written as it comes, and comes out right.
TEST(EndToEndPosix, AFifoInputGivesALongTextThatDiffersLateRight) {
    std::string body;
    for (int i = 0; body.size() < (std::size_t{3} << 20); ++i)
        body += "line " + std::to_string(i) + "\n";
    const std::string in = body + "Build: 0\n";
    TempDir dir;
    test::Populate(dir, With(kTypical, {{"out.txt", body + "Build: 41\n"}}));
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        const int fd = ::open((dir / "pipe").c_str(), O_WRONLY);
        bool ok = fd >= 0;
        for (std::size_t at = 0; ok && at < in.size();) {
            const ssize_t n = ::write(fd, in.data() + at, in.size() - at);
            ok = n > 0;
            at += ok ? static_cast<std::size_t>(n) : 0;
        }
        ::_exit(ok ? 0 : 1);
    }
    const auto r = RunTool({"rules.txt", "pipe", "out.txt"}, dir.Path().string());
    // A run that failed before it opened the FIFO leaves the writer waiting for a reader.
    if (const int reader = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK); reader >= 0)
        ::close(reader);
    EXPECT_EQ(test::Wait(writer), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::ReadFile(dir / "out.txt") == body + "Build: 42\n");
}

}  // namespace
}  // namespace tagsmith
