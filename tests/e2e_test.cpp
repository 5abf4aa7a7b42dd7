// End-to-end: the real executable, run in a fresh directory, with every file checked afterwards.
// The expectations hold on every host: text the tool writes has the host's line ends.

#include "e2e.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace tagsmith {
namespace {

using namespace e2e;
using test::Be;
using test::Failure;
using test::Host;
using test::Le;
using test::RunTool;
using test::SystemText;
using test::TempDir;

// The cases expect this text on standard output, with exit status 1 and nothing on standard error.
// It is compared byte for byte, so a change to the tool's usage text has to be made here too.
const std::string kUsage = Host(
    "Tagsmith FileWithRules FileToRead FileToWrite [Number]\n"
    "\n"
    "FileWithRules contains rules (lines beginning with # are comments)\n"
    "first line that is not empty specifies the file where the current\n"
    "build nr is saved.\n"
    "following lines have the format 'PATTERN->:LINE'.\n"
    "FileToRead will be searched and every line with PATTERN in it\n"
    "will be replaced by LINE. Any occurance of '{BuildNr}' in LINE\n"
    "will be replaced by the current build number.\n"
    "FileToRead will not be changed directly, but all output is\n"
    "written to FileToWrite.\n");

// With a byte-order mark: an unmatched line with CR LF and a stamped one without a line end, and
// "Build: 0" with LF.
const std::string kUtf16Le = "\xFF\xFE" + Le("x\r\nBuild: 0");
const std::string kUtf16Be = "\xFE\xFF" + Be("Build: 0\n");
// Has CR LF on every host and is plain ASCII here; the case that uses it adds the mark and the
// encoding. The CR must not become part of the path on the second line, or version.txt would not
// be found.
const std::string kUtf16RulesText = "# stamp\r\nversion.txt\r\nBuild:->:Build: {BuildNr}\r\n";

// A std::string and not a plain literal, so that + can join it to the literal in kMarkedUtf8. It
// has to stay above that constant, since the constants of one source file are initialised in the
// order they are defined.
const std::string kUtf8Mark = "\xEF\xBB\xBF";
// Ten bytes: the mark and four units of two bytes. Saving 42 on an LF host writes eight (mark, 4,
// 2, LF), so the old file's last unit, its LF, stays behind as a second line end. On a CR LF host
// the new text covers all ten.
const std::string kMarkedLe = "\xFF\xFE" + Le("41\r\n");
// Eight bytes, and the case saves the shorter 7. On an LF host that is six bytes (mark, 7, LF),
// which leaves the old LF unit at the end; with CR LF it is eight and leaves nothing.
const std::string kMarkedBe = "\xFE\xFF" + Be("41\n");
// Seven bytes, of which the mark takes three. Saving 42 with LF writes six and leaves the old LF;
// the mark is written again in front of the number and not lost.
const std::string kMarkedUtf8 = kUtf8Mark + "41\r\n";

// The order of the rules matters: a line that matches two of them gets the LINE of the earlier
// one. In the second rule the byte 0x83 stands right before {BuildNr}, so in a double-byte code
// page it takes the brace as its second byte, and the text is then no placeholder and comes out as
// written.
const std::string kDbcsRules =
    "version.txt\n{->:brace {BuildNr}\nx->:\x83{BuildNr}\nBuild:->:Build: {BuildNr}\n";
// Four lines. Read byte by byte they give brace 42, 0x83 with 42, brace 42 (the third line also
// has Build:, but the brace rule comes first) and Build: 42. In the double-byte code page the
// first and last match nothing and are copied, and the third matches only Build:. The literals are
// split before each B because B is a hex digit and would be read as part of the escape in front of
// it.
const std::string kDbcsInput =
    "\x83\x7B\nx\n\x83\x7B"
    "Build: 0\n\x83"
    "Build:\n";

// Builds the table when the test calls it. As a static object it could read kArgs, which is
// defined in another source file, before that was initialised. The last Files of a case must hold
// every file expected in the directory, unchanged inputs included, because RunCases compares the
// whole snapshot. A refused run therefore lists the same files before and after, which also proves
// that no number was used up and no output was started.
std::vector<Case> Cases() {
    const std::string noFile = SystemText(Failure::kNoSuchFile);
    // The number is written over the start of the old file, whose later bytes stay.
    auto stamped = [&](const std::string& n, const std::string& oldVersion = "41\n") {
        // With 5 saved over "1000\n" on an LF host, Saved gives "5\n00\n": two new bytes, then the
        // old ones from the third on. A case that starts from another build-number file must pass
        // that file's text as oldVersion, or the expected tail is wrong.
        return With(kTypical, {{"version.txt", Saved(oldVersion, n)},
                               {"out.txt", Host("first\nBuild: " + n + "\nthird\n")}});
    };
    // The files before a run that differ from the typical set only in the build-number file.
    auto from = [&](const std::string& version) {
        return With(kTypical, {{"version.txt", version}});
    };
    // What the typical input becomes with number 42. Two cases expect it in a file that already
    // had another role. When the output is the build-number file, the output takes its place first
    // and the number is then saved over its start: on an LF host "first\nBuild: 42\n" begins as
    // "42\nst\nBuild: 42\n".
    const std::string out42 = Host("first\nBuild: 42\nthird\n");
    // A Number argument is used as it is; without one, the number is the saved one plus 1. Both
    // are reduced modulo 2^32: -1 becomes 4294967295, 99999999999999999999 becomes 1661992959, and
    // a saved 4294967295 is followed by 0. A saved 4294967296 counts as 0, so the next number is
    // 1, the same as for an empty file. Reading skips leading spaces and stops at the first
    // character that is no digit, so "  42abc" gives 43, and text without digits counts as 0.
    std::vector<Case> cases = {
        {"no arguments", kTypical, {}, 1, kUsage, "", kTypical},
        {"one argument", kTypical, {"rules.txt"}, 1, kUsage, "", kTypical},
        {"two arguments", kTypical, {"rules.txt", "in.txt"}, 1, kUsage, "", kTypical},
        {"five arguments",
         kTypical,
         {"rules.txt", "in.txt", "out.txt", "5", "x"},
         1,
         kUsage,
         "",
         kTypical},
        {"six arguments", kTypical, {"a", "b", "c", "d", "e", "f"}, 1, kUsage, "", kTypical},
        {"typical run", kTypical, kArgs, 0, "", "", stamped("42")},
        {"Number 7", kTypical, ArgsWith("7"), 0, "", "", stamped("7")},
        {"Number 0", kTypical, ArgsWith("0"), 0, "", "", stamped("0")},
        {"Number without digits", kTypical, ArgsWith("abc"), 0, "", "", stamped("0")},
        {"Number -1", kTypical, ArgsWith("-1"), 0, "", "", stamped("4294967295")},
        {"Number far beyond 32 bits", kTypical, ArgsWith("99999999999999999999"), 0, "", "",
         stamped("1661992959")},
        {"wrap-around at 2^32", from("4294967295\n"), kArgs, 0, "", "",
         stamped("0", "4294967295\n")},
        {"empty build-number file", from(""), kArgs, 0, "", "", stamped("1", "")},
        {"first line 4294967296", from("4294967296\n"), kArgs, 0, "", "",
         stamped("1", "4294967296\n")},
        {"leading spaces and trailing text", from("  42abc\n"), kArgs, 0, "", "",
         stamped("43", "  42abc\n")},
        {"shorter number keeps old bytes", from("1000\n"), ArgsWith("5"), 0, "", "",
         stamped("5", "1000\n")},
        {"shorter number keeps old bytes, CR LF file", from("1000\r\n"), ArgsWith("5"), 0, "", "",
         stamped("5", "1000\r\n")},
        // A name that is not found says where it came from and where it was looked for.
        {"missing build-number file, Number given", Without(kTypical, "version.txt"), ArgsWith("7"),
         2, "", ErrorLine("cannot open build-number file 'version.txt': " + noFile + NamedOn(2)),
         Without(kTypical, "version.txt")},
        {"a rule where the path belongs", With(kTypical, {{"rules.txt", "\nBuild:->:B\n"}}), kArgs,
         2, "",
         ErrorLine(
             "cannot open build-number file 'Build:->:B': " + SystemText(Failure::kNameOfNoFile) +
             " (named on line 2 of the rules file 'rules.txt', a line that looks like a "
             "rule, where the build-number file's path belongs; looked up from '{dir}')"),
         With(kTypical, {{"rules.txt", "\nBuild:->:B\n"}})},
        // UTF-16 text (Visual Studio saves .rc files so) is stamped in UTF-16, with the host's
        // line ends in UTF-16, its mark kept; a UTF-8 mark stays too.
        {"UTF-16LE input", With(kTypical, {{"in.txt", kUtf16Le}}), kArgs, 0, "", "",
         With(kTypical, {{"in.txt", kUtf16Le},
                         {"version.txt", Saved("41\n", "42")},
                         {"out.txt", "\xFF\xFE" + Le("x") + Le(test::kHostLineEnd) +
                                         Le("Build: 42") + Le(test::kHostLineEnd)}})},
        {"UTF-16BE input over an old output",
         With(kTypical, {{"in.txt", kUtf16Be}, {"out.txt", "old\n"}}), kArgs, 0, "", "",
         With(kTypical, {{"in.txt", kUtf16Be},
                         {"version.txt", Saved("41\n", "42")},
                         {"out.txt", "\xFE\xFF" + Be("Build: 42") + Be(test::kHostLineEnd)}})},
        {"UTF-8 input with a byte-order mark",
         With(kTypical, {{"in.txt",
                          "\xEF\xBB\xBF"
                          "Build: 0\n"}}),
         kArgs, 0, "", "",
         With(kTypical, {{"in.txt",
                          "\xEF\xBB\xBF"
                          "Build: 0\n"},
                         {"version.txt", Saved("41\n", "42")},
                         {"out.txt",
                          "\xEF\xBB\xBF"
                          "Build: 42" +
                              std::string(test::kHostLineEnd)}})},
        // A build-number file with a byte-order mark (PowerShell's "echo 41 >", Notepad's
        // "Unicode", "UTF-8 with signature") gives the number it shows and keeps its encoding.
        {"UTF-16LE build-number file", from(kMarkedLe), kArgs, 0, "", "",
         With(stamped("42"), {{"version.txt", Over(kMarkedLe, "\xFF\xFE" + Le(Host("42\n")))}})},
        {"UTF-16BE build-number file, Number given", from(kMarkedBe), ArgsWith("7"), 0, "", "",
         With(stamped("7"), {{"version.txt", Over(kMarkedBe, "\xFE\xFF" + Be(Host("7\n")))}})},
        {"UTF-8 build-number file with a mark", from(kMarkedUtf8), kArgs, 0, "", "",
         With(stamped("42"), {{"version.txt", Over(kMarkedUtf8, kUtf8Mark + Host("42\n"))}})},
        {"marked build-number file without a number", from("\xFF\xFE" + Le("none\r\n")), kArgs, 0,
         "", "", stamped("1", "\xFF\xFE" + Le("none\r\n"))},
        {"output naming a UTF-16 build-number file",
         from(kMarkedLe),
         {"rules.txt", "in.txt", "version.txt"},
         0,
         "",
         "",
         With(kTypical, {{"version.txt", Over(out42, "\xFF\xFE" + Le(Host("42\n")))}})},
        // Notepad's "Unicode": a rules file in UTF-16LE with CR LF is read by its mark.
        {"UTF-16 rules file", With(kTypical, {{"rules.txt", "\xFF\xFE" + Le(kUtf16RulesText)}}),
         kArgs, 0, "", "",
         With(kTypical, {{"rules.txt", "\xFF\xFE" + Le(kUtf16RulesText)},
                         {"version.txt", Saved("41\n", "42")},
                         {"out.txt", Host("first\nBuild: 42\nthird\n")}})},
        // Visual Studio's "UTF-8 with signature": the mark is not part of the first line.
        {"UTF-8 rules file with a byte-order mark",
         With(kTypical, {{"rules.txt", "\xEF\xBB\xBF" + kRules}}), kArgs, 0, "", "",
         With(kTypical, {{"rules.txt", "\xEF\xBB\xBF" + kRules},
                         {"version.txt", Saved("41\n", "42")},
                         {"out.txt", Host("first\nBuild: 42\nthird\n")}})},
        {"UTF-8 rules file with a mark before the path",
         With(kTypical, {{"rules.txt", "\xEF\xBB\xBFversion.txt\nBuild:->:Build: {BuildNr}\n"}}),
         kArgs, 0, "", "",
         With(kTypical, {{"rules.txt", "\xEF\xBB\xBFversion.txt\nBuild:->:Build: {BuildNr}\n"},
                         {"version.txt", Saved("41\n", "42")},
                         {"out.txt", Host("first\nBuild: 42\nthird\n")}})},
        {"rules file and input swapped",
         kTypical,
         {"in.txt", "rules.txt", "out.txt"},
         2,
         "",
         ErrorLine("cannot open build-number file 'first': " + noFile + NamedOn(1, "in.txt")),
         kTypical},
        {"missing rules file",
         kTypical,
         {"nope.txt", "in.txt", "out.txt"},
         2,
         "",
         ErrorLine("cannot open rules file 'nope.txt': " + noFile),
         kTypical},
        {"missing input keeps the old output",
         With(kTypical, {{"out.txt", "old\n"}}),
         {"rules.txt", "nope.txt", "out.txt"},
         2,
         "",
         ErrorLine("cannot open input file 'nope.txt': " + noFile),
         With(kTypical, {{"out.txt", "old\n"}})},
        {"output naming the input",
         kTypical,
         {"rules.txt", "in.txt", "./in.txt"},
         2,
         "",
         ErrorLine("cannot create output file './in.txt': it is the same file as the input file"),
         kTypical},
        {"output in a missing directory",
         kTypical,
         {"rules.txt", "in.txt", "no/out.txt"},
         2,
         "",
         ErrorLine("cannot create output file 'no/out.txt': the directory 'no' does not exist"),
         kTypical},
        {"output below a file",
         kTypical,
         {"rules.txt", "in.txt", "in.txt/out.txt"},
         2,
         "",
         ErrorLine("cannot create output file 'in.txt/out.txt': 'in.txt' is not a directory"),
         kTypical},
        {"output naming the build-number file",
         kTypical,
         {"rules.txt", "in.txt", "version.txt"},
         0,
         "",
         "",
         With(kTypical, {{"version.txt", Saved(out42, "42")}})},
        {"output naming the rules file",
         kTypical,
         {"rules.txt", "in.txt", "rules.txt"},
         0,
         "",
         "",
         With(kTypical, {{"version.txt", Saved("41\n", "42")}, {"rules.txt", out42}})},
        {"only the path line copies lines", With(kTypical, {{"rules.txt", "version.txt"}}), kArgs,
         0, "", "",
         With(kTypical, {{"rules.txt", "version.txt"},
                         {"version.txt", Saved("41\n", "42")},
                         {"out.txt", Host(kInput)}})},
        {"LF and CR LF input without a match gets the host's line ends",
         With(kTypical, {{"in.txt", "a\r\nb\nc"}}), kArgs, 0, "", "",
         With(kTypical, {{"in.txt", "a\r\nb\nc"},
                         {"version.txt", Saved("41\n", "42")},
                         {"out.txt", Host("a\nb\nc\n")}})},
        {"input in the host's line ends without a match is copied byte for byte",
         With(kTypical, {{"in.txt", Host("a\nb\n")}}), kArgs, 0, "", "",
         With(kTypical, {{"in.txt", Host("a\nb\n")},
                         {"version.txt", Saved("41\n", "42")},
                         {"out.txt", Host("a\nb\n")}})},
        {"empty input", With(kTypical, {{"in.txt", ""}}), kArgs, 0, "", "",
         With(kTypical, {{"in.txt", ""}, {"version.txt", Saved("41\n", "42")}, {"out.txt", ""}})},
        // In a double-byte code page (Windows with code page 932), 0x83 0x7B is one character,
        // not 0x83 and "{"; 0x83 "B" is one too, which hides the "B" of "Build:".
        {"a double-byte character's second byte and the code page",
         With(kTypical, {{"rules.txt", kDbcsRules}, {"in.txt", kDbcsInput}}), kArgs, 0, "", "",
         With(kTypical, {{"rules.txt", kDbcsRules},
                         {"in.txt", kDbcsInput},
                         {"version.txt", Saved("41\n", "42")},
                         {"out.txt", test::DoubleByteCodePage()
                                         ? Host("\x83\x7B\n\x83{BuildNr}\nBuild: 42\n\x83"
                                                "Build:\n")
                                         : Host("brace 42\n\x83"
                                                "42\nbrace 42\nBuild: 42\n")}})},
    };
    // A directory in any role is named as one, on every host (Windows itself says only that
    // access is denied), before anything is written.
    const Hooks sub = {[](const TempDir& dir, Keep&) {
                           // Files can hold only names with contents, so the directory is made
                           // here, after RunCases has written the files and before the tool runs.
                           // The call throws when it fails, so a case without its directory does
                           // not run and pass by chance.
                           std::filesystem::create_directory(dir / "sub");
                           // An empty reason tells RunCases to go on; any other text would skip
                           // the case.
                           return std::string();
                       },
                       {}};
    // The build-number file is named inside the rules file and not on the command line, so this
    // role needs files of its own where the others need only other arguments.
    const Files subNumber = With(kTypical, {{"rules.txt", "sub\nBuild:->:B\n"}});
    // Entry i puts sub in the role that roles[i] names, so the two arrays must keep the same
    // order.
    const std::vector<std::string> subRoles[] = {{"sub", "in.txt", "out.txt"},
                                                 {"rules.txt", "sub", "out.txt"},
                                                 {"rules.txt", "in.txt", "sub"}};
    // Each word is both the name of the case and the part of the expected message that says which
    // file was refused.
    const char* const roles[] = {"rules file", "input file", "output file"};
    // Only the last role, the output, is created; the other two are opened, and the message
    // differs in that word.
    for (std::size_t i = 0; i < 3; ++i)
        cases.push_back({roles[i], kTypical, subRoles[i], 2, "",
                         ErrorLine(std::string(i == 2 ? "cannot create " : "cannot open ") +
                                   roles[i] + " 'sub': it is a directory"),
                         kTypical, sub});
    // The message has no NamedOn part, unlike the one for a missing build-number file: the name
    // was found, it just belongs to a directory.
    cases.push_back({"a directory as the build-number file", subNumber, kArgs, 2, "",
                     ErrorLine("cannot open build-number file 'sub': it is a directory"), subNumber,
                     sub});
    // Bytes that single-byte code pages show as no character (1252 has none for 0x81 and 0x9D);
    // double-byte ones make other names of them, some invalid.
    if (!test::DoubleByteCodePage())
        cases.push_back(
            {"bytes no code page shows", With(kTypical, {{"rules.txt", "v\x81\x9D.txt\n"}}), kArgs,
             2, "",
             ErrorLine("cannot open build-number file 'v\\x81\\x9D.txt': " + noFile + NamedOn(1)),
             With(kTypical, {{"rules.txt", "v\x81\x9D.txt\n"}})});
    return cases;
}

// RunCases checks with EXPECT and traces the name of the case, so one wrong row does not hide the
// results of the rows after it.
TEST(EndToEnd, Table) {
    RunCases(Cases());
}

// Several files in one run (--also): one turn, one number for all, saved once; each file has
// rules of its own, and every rules file must name the one build-number file.
std::vector<Case> GroupCases() {
    // other.txt spells the path ./version.txt where rules.txt has version.txt, so the tool has to
    // see that both mean one file and may not compare the spelling. x.txt has a line with Build:
    // that only the rules of rules.txt would change; it must come out as it was, which shows that
    // each input meets its own rules alone.
    const Files two = With(kTypical, {{"other.txt", "# other\n./version.txt\nx->:x {BuildNr}\n"},
                                      {"x.txt", "x\nBuild: 0\n"}});
    // The first three arguments are those of a plain run; each further file adds --also and its
    // own rules file, input and output.
    const std::vector<std::string> both = {"rules.txt", "in.txt", "out.txt", "--also",
                                           "other.txt", "x.txt",  "x.out"};
    // Number belongs to the whole run and stands right after the first three arguments, hence the
    // insertion at index 3. At the very end it is a wrong argument count, as the last case of the
    // table shows.
    auto withNumber = [&](const std::string& n) {
        auto a = both;
        a.insert(a.begin() + 3, n);
        return a;
    };
    // Builds on two, unlike the lambda of the same name in Cases. Both outputs carry n, and the
    // build-number file is saved with that same n: after 41, a run of two files leaves 42 and not
    // 43.
    auto stamped = [&](const std::string& n) {
        return With(two, {{"version.txt", Saved("41\n", n)},
                          {"out.txt", Host("first\nBuild: " + n + "\nthird\n")},
                          {"x.out", Host("x " + n + "\nBuild: 0\n")}});
    };
    // Adds a third file that uses rules.txt and x.txt again. Rules files and inputs may be
    // repeated within a run; an output named twice is refused.
    auto more = withNumber("7");
    for (const char* arg : {"--also", "rules.txt", "x.txt", "y.out"}) more.push_back(arg);
    // The same x.txt gives the opposite result under the rules of rules.txt: its line x is copied
    // and its line Build: 0 becomes Build: 7, while x.out has x 7 and an unchanged Build: 0.
    auto moreStamped = With(stamped("7"), {{"y.out", Host("x\nBuild: 7\n")}});
    // elsewhere.txt exists and holds a number, so the refusal can come only from the two rules
    // files disagreeing and not from a file that is missing.
    const Files elsewhere =
        With(two, {{"other.txt", "elsewhere.txt\nx->:x\n"}, {"elsewhere.txt", "1\n"}});
    // For command lines that both and withNumber cannot give: the three plain arguments, then any
    // tail, well formed or not.
    auto args = [&](std::vector<std::string> tail) {
        std::vector<std::string> a = kArgs;
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    // Each refused case expects exactly the files it began with. That matters most where only a
    // later file fails: out.txt must not appear although everything for it was in order, and
    // version.txt keeps 41. Bad names and files give status 2 and a message on standard error; a
    // command line of the wrong shape gives status 1 and the usage on standard output.
    return {
        {"two files, the next number", two, both, 0, "", "", stamped("42")},
        {"two files, Number given", two, withNumber("7"), 0, "", "", stamped("7")},
        {"three files", two, more, 0, "", "", moreStamped},
        {"another build-number file", elsewhere, both, 2, "",
         ErrorLine("cannot read rules file 'other.txt': it names the build-number file "
                   "'elsewhere.txt', and 'rules.txt' names 'version.txt': the files of one run "
                   "are stamped with one number, from one build-number file"),
         elsewhere},
        {"one output named twice", two, args({"--also", "other.txt", "x.txt", "out.txt"}), 2, "",
         ErrorLine("cannot write output file 'out.txt': it is named twice; each file of one run "
                   "is written once"),
         two},
        {"the build-number file as an output", two,
         args({"--also", "other.txt", "x.txt", "version.txt"}), 2, "",
         ErrorLine("cannot write output file 'version.txt': it is the build-number file, which a "
                   "run of several files does not write; stamp it in a run of its own"),
         two},
        // Each input is closed once its text is made: a later output is still refused as one.
        {"a later output that is an earlier input", two,
         args({"--also", "other.txt", "x.txt", "in.txt"}), 2, "",
         ErrorLine("cannot create output file 'in.txt': it is the same file as the input file "
                   "'in.txt'"),
         two},
        {"a failing later file leaves everything", two,
         args({"--also", "other.txt", "no.txt", "x.out"}), 2, "",
         ErrorLine("cannot open input file 'no.txt': " + SystemText(Failure::kNoSuchFile)), two},
        // Any other shape is a wrong argument count, as before.
        {"--also without its files", two, args({"--also", "other.txt", "x.txt"}), 1, kUsage, "",
         two},
        {"a word other than --also", two, args({"--and", "other.txt", "x.txt", "x.out"}), 1, kUsage,
         "", two},
        {"Number after the second file", two, args({"--also", "other.txt", "x.txt", "x.out", "7"}),
         1, kUsage, "", two},
    };
}

TEST(EndToEnd, SeveralFilesOneNumber) {
    RunCases(GroupCases());
}

// Not the usage: a CI log or a bug report can say which Tagsmith ran. --help stays the usage.
TEST(EndToEnd, VersionAndHelp) {
    // --version is an option only when it is the sole argument; among three it is the name of a
    // rules file, which is not found. --help gets status 1 like any other single argument.
    // TAGSMITH_VERSION must expand to a string literal, since it is joined to its neighbours as
    // one.
    RunCases({
        {"--version",
         kTypical,
         {"--version"},
         0,
         Host("Tagsmith " TAGSMITH_VERSION "\n"),
         "",
         kTypical},
        {"--help", kTypical, {"--help"}, 1, kUsage, "", kTypical},
        {"--version among three",
         kTypical,
         {"--version", "in.txt", "out.txt"},
         2,
         "",
         ErrorLine("cannot open rules file '--version': " + SystemText(Failure::kNoSuchFile)),
         kTypical},
    });
}

// A header given as the rules file (every line a comment) or an empty one says what it is.
TEST(EndToEnd, RulesFileWithoutPathLine) {
    // The end of the message for files whose lines are all comments or empty. It begins with a
    // semicolon because it follows the closing bracket directly. A file of no bytes gets a message
    // without it.
    const std::string swapped =
        "; were the arguments swapped? The rules file comes first: FileWithRules FileToRead "
        "FileToWrite [Number]";
    // Three lines, two that start with # and one empty, which is where the (3) in the expected
    // message comes from.
    const Files header = With(kTypical, {{"version.h", "#pragma once\n\n#define B 1\n"}});
    // No bytes at all, so there is not even an empty line to count, and the message says the file
    // is empty.
    const Files empty = With(kTypical, {{"rules.txt", ""}});
    // Exactly one line, which selects the singular wording in place of a count in brackets.
    const Files one = With(kTypical, {{"rules.txt", "# nothing\n"}});
    RunCases({
        {"a C header first",
         header,
         {"version.h", "in.txt", "out.txt"},
         2,
         "",
         ErrorLine("cannot read rules file 'version.h': it names no build-number file: its lines "
                   "(3) are all comments or empty (a line that starts with '#' is a comment)" +
                   swapped),
         header},
        {"one comment", one, kArgs, 2, "",
         ErrorLine("cannot read rules file 'rules.txt': it names no build-number file: its one "
                   "line is a comment or empty (a line that starts with '#' is a comment)" +
                   swapped),
         one},
        {"an empty rules file", empty, kArgs, 2, "",
         ErrorLine("cannot read rules file 'rules.txt': it is empty, and its first line must name "
                   "the build-number file"),
         empty},
    });
}

// Needs two runs in one directory, so it cannot be a row of a table: RunCases gives each case a
// fresh one.
TEST(EndToEnd, NextRunAfterNumberContinuesFromIt) {
    TempDir dir;
    test::Populate(dir, kTypical);
    // ASSERT and not EXPECT, because the later checks mean nothing unless this run has saved its
    // 7.
    ASSERT_EQ(RunTool(ArgsWith("7"), dir.Path().string()).status, 0);
    // Has no Number argument, so it must read 7 from the file and use 8; 42 would mean that the
    // given number was never saved. On an LF host the file goes from "41\n" to "7\n\n" and then to
    // "8\n\n".
    ASSERT_EQ(RunTool(kArgs, dir.Path().string()).status, 0);
    // "7" and a line end left the old line end, or on a CR LF host nothing, behind.
    EXPECT_EQ(test::ReadFile(dir / "version.txt"), Saved(Saved("41\n", "7"), "8"));
    // The second run replaces the first one's output as a whole, so the stamped line appears once
    // and no 7 remains.
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), Host("first\nBuild: 8\nthird\n"));
}

}  // namespace
}  // namespace tagsmith
