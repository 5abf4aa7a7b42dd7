#include "frame/rewrite_file.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "model.h"
#include "platform/file_error.h"
#include "rewrite/process_file.h"
#include "rules/rule_list.h"
#include "search/search.h"
#include "state/run_state.h"
#include "test_util.h"
#include "whole_rewrite.h"

namespace tagsmith {
namespace {

using test::ProcessFile;
using test::ReadFile;
using test::WriteFile;

// Each way of finding a line's first matching rule, with each search variant.
void ForEachLookup(const std::function<void()>& body) {
    for (const RuleLookup lookup : {RuleLookup::kFromHits, RuleLookup::kTestEach}) {
        UseRuleLookup(lookup);
        SCOPED_TRACE(lookup == RuleLookup::kFromHits ? "rules from hits" : "each rule tested");
        test::ForEachSearchVariant(body);
    }
    UseRuleLookup(RuleLookup::kFromHits);
}

class ProcessFileTest : public ::testing::Test {
  protected:
    void TearDown() override {
        FreeRules();
        g_dwBuildNumber = 0;
    }
    static void SetRules(const std::vector<std::string>& lines) {
        FreeRules();
        for (const auto& l : lines) {
            auto rule = std::make_unique<CRule>(l);
            if (rule->IsValid()) g_Rules.AddTail(std::move(rule));
        }
    }
    std::string Run(const std::string& input, std::size_t block = TextReader::kMaxBlock,
                    std::size_t piece = kStreamedPiece) {
        WriteFile(m_Dir / "in.txt", input);
        ProcessFile(m_Dir / "in.txt", m_Dir / "out.txt", block, piece);
        EXPECT_EQ(ReadFile(m_Dir / "in.txt"), input) << "the input is never changed";
        return ReadFile(m_Dir / "out.txt");
    }
    test::TempDir m_Dir;
};

TEST_F(ProcessFileTest, ReplacesWholeLinesByTheFirstMatchingRule) {
    const struct {
        const char* name;
        std::vector<std::string> rules;
        std::string in, out;
    } cases[] = {
        {"typical", {"Build:->:Build: {BuildNr}"}, "a\nBuild: 0\nc\n", "a\nBuild: 42\nc\n"},
        {"indentation and trailing text go",
         {"Build:->:Build: {BuildNr}"},
         "  Build: 0 trailing\n",
         "Build: 42\n"},
        {"empty input", {"a->:b"}, "", ""},
        {"no final line end", {"x->:y"}, "a\nb", "a\nb\n"},
        {"no rules copies lines", {}, "a\r\nb\rc\n\nd", "a\nb\rc\n\nd\n"},
        {"earlier rule decides", {"B->:first", "Build->:second"}, "Build\n", "first\n"},
        {"rule order, not hit order", {"late->:L", "early->:E"}, "early late\n", "L\n"},
        {"an earlier rule inside a later one's hit", {"bc->:1", "abc->:2"}, "abc\n", "1\n"},
        {"two rules at one place", {"abc->:1", "ab->:2"}, "xabc\nxab\n", "1\n2\n"},
        {"a hit on the CR hides a rule at its place", {"x\r->:A", "x->:B"}, "x\r\n", "B\n"},
        {"replaced line is not matched again", {"a->:b", "b->:c"}, "a\nb\n", "b\nc\n"},
        {"empty lines never match", {"x->:y"}, "\n\n", "\n\n"},
        {"CR LF becomes LF", {"x->:y"}, "x\r\nz\r\n", "y\nz\n"},
        {"CR of a line end is not in the line", {"x\r->:y"}, "x\r\nx\rz\n", "x\ny\n"},
        {"lone CR at the end is in the line", {"x\r->:y"}, "x\r", "y\n"},
        {"NUL bytes pass through",
         {"k->:K"},
         std::string("a\0b\nk\0\n", 7),
         std::string("a\0b\nK\n", 6)},
        {"every line matches", {"-->:{BuildNr}"}, "-\n--\n-\n", "42\n42\n42\n"},
        // Patterns searched together stop where the shortest of them no longer fits.
        {"a short pattern beside a longer one", {"ab->:X", "abcd->:Y"}, "ab\nzzab", "X\nX\n"},
        // Enough rules for the one-pass filter of many patterns; a later rule's hit comes first.
        {"many rules",
         {"STAMP_1->:S1", "STAMP_2->:S2", "FileVersion->:F {BuildNr}", "Version->:V"},
         "x Version FileVersion\nSTAMP_2 STAMP_1\nSTAMP_3\n",
         "F 42\nS1\nSTAMP_3\n"},
    };
    g_dwBuildNumber = 42;
    ForEachLookup([&] {
        for (const auto& c : cases) {
            SetRules(c.rules);
            EXPECT_EQ(Run(c.in), test::Host(c.out)) << c.name;
        }
    });
}

TEST_F(ProcessFileTest, MissingInputLeavesTheOutputUntouched) {
    WriteFile(m_Dir / "out.txt", "old\n");
    EXPECT_THROW(ProcessFile(m_Dir / "nope.txt", m_Dir / "out.txt"), FileError);
    EXPECT_EQ(ReadFile(m_Dir / "out.txt"), "old\n");
}

TEST_F(ProcessFileTest, AgreesWithALineByLineModelAcrossBlockBoundaries) {
    std::mt19937 rng(12345);
    const std::string alphabet = "ab-\r\n{x";
    auto randomText = [&](std::size_t maxLen) {
        std::string s(rng() % (maxLen + 1), ' ');
        for (char& ch : s) ch = alphabet[rng() % alphabet.size()];
        return s;
    };
    g_dwBuildNumber = 7;
    ForEachLookup([&] {
        for (int round = 0; round < 300; ++round) {
            std::vector<model::Rule> rules;
            std::vector<std::string> ruleLines;
            // Up to six rules, in some rounds long enough for the one-pass filter of many patterns.
            const int ruleCount = static_cast<int>(rng() % 7);
            for (int r = 0; r < ruleCount; ++r) {
                std::string p;
                while (p.empty() || p.find('\n') != std::string::npos ||
                       p.find("->:") != std::string::npos)
                    p = randomText(round % 2 ? 3 : 6);
                rules.push_back({p, r % 2 ? "L{BuildNr}" : "{BuildNr}-{"});
                ruleLines.push_back(p + "->:" + rules.back().line);
            }
            SetRules(ruleLines);
            ASSERT_EQ(test::CountOf(g_Rules), rules.size());
            // Long lines now and then, so that lines straddle the smallest buffer.
            std::string in = randomText(round % 10 == 0 ? 20000 : 3000);
            if (round % 7 == 0) in += std::string(9000, 'a') + "\r\n" + randomText(50);
            // Now and then CRs only here and there, far apart: the search for PATTERNs watches
            // for them, and the stretches it saw free of them are copied without a look.
            if (round % 3 == 2) {
                for (char& ch : in)
                    if (ch == '\r') ch = 'x';
                for (int i = 0; i < 2 && !in.empty(); ++i)
                    in.insert(rng() % in.size(), rng() % 2 ? "\r\n" : "\r");
            }
            const std::string expected = model::Rewrite(in, rules, "7", test::Host("\n"));
            for (std::size_t block : {std::size_t{4096}, TextReader::kMaxBlock})
                ASSERT_EQ(Run(in, block), expected) << "round " << round << ", block " << block;
        }
    });
}

// Lines longer than a quarter block are searched while they are read, a piece at a time, with
// their CRs and LFs watched in the same pass. Hits next to the pieces' ends and to the line's,
// CRs that end a line and CRs that do not, a last line without a line end, PATTERNs of one byte
// (which no scan watches for) and PATTERNs that end in CR: the same as a line-by-line rewrite.
TEST_F(ProcessFileTest, LongLinesSearchedWhileReadAgreeWithTheModel) {
    const std::vector<std::vector<model::Rule>> ruleSets = {
        {{"b:", "{BuildNr}"}},
        {{"  b:", "L{BuildNr}"}, {"ab", "second"}},
        {{"x:a", "1"}, {"b: b", "2"}, {"::x", "3"}, {"ab:", "4"}},  // the filter of many patterns
        {{"b", "one byte"}},
        {{"a\r", "CR"}, {"b:", "B"}},
    };
    std::mt19937 rng(77);
    g_dwBuildNumber = 7;
    ForEachLookup([&] {
        for (int round = 0; round < 120; ++round) {
            const std::vector<model::Rule>& rules = ruleSets[round % ruleSets.size()];
            std::vector<std::string> ruleLines;
            for (const model::Rule& r : rules) ruleLines.push_back(r.pattern + "->:" + r.line);
            SetRules(ruleLines);
            std::string in;
            for (int line = 0, lines = 1 + static_cast<int>(rng() % 4); line < lines; ++line) {
                std::string text(1000 + rng() % 30000, 'a');
                // A few PATTERNs, or their first bytes, anywhere: by the start, by the end, and
                // so across the ends of pieces of a few hundred bytes.
                for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
                    const std::string& p = rules[rng() % rules.size()].pattern;
                    const std::string part = p.substr(0, rng() % 3 ? p.size() : rng() % p.size());
                    const std::size_t room = text.size() - part.size();
                    const std::size_t at = rng() % 2 ? rng() % (room + 1)
                                           : rng() % 2
                                               ? rng() % 8
                                               : room - std::min(room, std::size_t{rng() % 8});
                    text.replace(at, part.size(), part);
                }
                if (rng() % 4 == 0) text[rng() % text.size()] = '\r';
                in += text;
                in += rng() % 3 == 0 ? "\r\n" : "\n";
                if (rng() % 3 == 0) in += "b: short\n";
            }
            if (round % 5 == 0) in.pop_back();  // no line end at the end (or a CR left last)
            const std::string expected = model::Rewrite(in, rules, "7", test::Host("\n"));
            ASSERT_EQ(Run(in, 4096), expected) << "round " << round;
        }
    });
}

// The rewrite of text in memory, the reader's part played here: each block is a line, and the
// watcher is shown a line as a reader shows it while reading, step bytes more each time (the
// bytes after the line's end too), until the bytes shown hold its LF.
std::string RewriteAsRead(std::string_view text, std::size_t step) {
    struct Sink final : OutputSink {
        void Write(const char* data, std::size_t size) override { out.append(data, size); }
        bool ToStream() const override { return false; }
        void Place() override {}
        std::string out;
    } sink;
    TextWriter out(sink);
    std::size_t pos = 0;
    RewriteBlocks(
        [&](std::string_view& block, LineWatcher* watcher) {
            if (pos == text.size()) return false;
            const std::string_view rest = text.substr(pos);
            const std::size_t lf = rest.find('\n');
            for (std::size_t n = step, noLf = 0; watcher && n < rest.size() + step; n += step) {
                const std::string_view shown = rest.substr(0, n);
                noLf = watcher->Look(shown, noLf);
                EXPECT_LE(noLf, shown.size());
                EXPECT_EQ(shown.substr(0, noLf).find('\n'), std::string_view::npos);
                if (lf < shown.size()) break;
            }
            block = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
            pos += block.size();
            return true;
        },
        out);
    return sink.out;
}

// A PATTERN, a CR, a CR LF at each place of a long line, whatever the pieces it is searched in.
TEST_F(ProcessFileTest, ALongLineIsSearchedRightWhateverItsPieces) {
    const std::vector<std::vector<model::Rule>> ruleSets = {
        {{"b:", "{BuildNr}"}},
        {{"  b:", "L"}, {"ab", "2"}},
        {{"x:a", "1"}, {"b: b", "2"}, {"::x", "3"}}};
    g_dwBuildNumber = 7;
    ForEachLookup([&] {
        for (const auto& rules : ruleSets) {
            std::vector<std::string> ruleLines;
            for (const model::Rule& r : rules) ruleLines.push_back(r.pattern + "->:" + r.line);
            SetRules(ruleLines);
            const std::string& pattern = rules.back().pattern;
            for (const std::string_view put :
                 {std::string_view(pattern), std::string_view("\r"), std::string_view("\r\n")})
                for (std::size_t at = 0; at + put.size() <= 2000; at += 1) {
                    std::string line(2000, 'a');
                    line.replace(at, put.size(), put);
                    const std::string in = "first\n" + line + "\nb: " + pattern + "\n";
                    const std::string expected = model::Rewrite(in, rules, "7", test::Host("\n"));
                    ASSERT_EQ(RewriteAsRead(in, 700), expected) << "at " << at;
                }
        }
    });
}

// A line longer than the buffer in pieces of a few bytes. Random lines with PATTERNs, or their
// first bytes, across the pieces' ends and at the line's, CRs last in a piece (of a CR LF or
// not), lines with no line end at the end, a later rule's PATTERN before an earlier one's, a
// PATTERN longer than a piece, a first line with a UTF-8 byte-order mark: the same as a
// line-by-line rewrite, over the last round's output, and over the same text, which stays
// untouched.
TEST_F(ProcessFileTest, LongLinesInPiecesAgreeWithTheModel) {
    const std::vector<std::vector<model::Rule>> ruleSets = {
        {{"b:", "{BuildNr}"}},
        {{"Zq", "first"}, {"b:", "second"}},
        {{"x:a", "1"}, {"b: b", "2"}, {"::x", "3"}, {"ab:", "4"}},
        {{"b", "one byte"}},
        {{"a\r", "CR"}, {"b:", "B"}},
        {{std::string(70, 'c') + "b", "long"}, {"ccb:", "2"}},
    };
    std::mt19937 rng(4242);
    g_dwBuildNumber = 7;
    for (const std::size_t piece : {std::size_t{7}, std::size_t{64}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        ForEachLookup([&] {
            for (int round = 0; round < 30; ++round) {
                const std::vector<model::Rule>& rules = ruleSets[round % ruleSets.size()];
                std::vector<std::string> ruleLines;
                for (const model::Rule& r : rules) ruleLines.push_back(r.pattern + "->:" + r.line);
                SetRules(ruleLines);
                std::string in = round % 4 == 0 ? "\xEF\xBB\xBF" : "";
                for (int line = 0, lines = 1 + static_cast<int>(rng() % 3); line < lines; ++line) {
                    std::string text(4100 + rng() % 8000, 'c');
                    if (rng() % 3 == 0) text.resize(text.size() / piece * piece - 1);
                    for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
                        const std::string& p = rules[rng() % rules.size()].pattern;
                        const std::string part =
                            p.substr(0, rng() % 3 ? p.size() : rng() % p.size());
                        const std::size_t room = text.size() - part.size();
                        // Anywhere, by a piece's end, by the line's start or end.
                        const std::size_t edge = (rng() % (room / piece + 1)) * piece;
                        const std::size_t at =
                            std::min(room, std::array<std::size_t, 4>{
                                               rng() % (room + 1),
                                               edge - std::min(edge, std::size_t{rng() % 8}),
                                               rng() % 4, room - rng() % 4}[rng() % 4]);
                        text.replace(at, part.size(), part);
                    }
                    if (rng() % 3 == 0)
                        text[(rng() % (text.size() / piece)) * piece + piece - 1] = '\r';
                    in += text;
                    in += rng() % 2 ? "\r\n" : "\n";
                    if (rng() % 3 == 0) in += "b: short\r\n";
                }
                // A CR LF across the first read's end, after 4096 bytes: in pieces of 64, one
                // ends on the CR.
                if (round % 6 == 1)
                    in = std::string(4093, 'c') + (round % 4 == 1 ? "b:" : "cc") + "\r\n" + in;
                if (round % 5 == 0) in.pop_back();  // no line end at the end (or a CR left last)
                if (round % 7 == 0 && in.rfind('\n') != std::string::npos)
                    in.resize(in.rfind('\n'));  // a long line last, without one
                const std::string expected = model::Rewrite(in, rules, "7", test::Host("\n"));
                ASSERT_EQ(Run(in, 4096, piece), expected) << "round " << round;
                // The same text again: a replaced line's pieces went out and were taken back.
                const auto old =
                    std::filesystem::last_write_time(m_Dir / "out.txt") - std::chrono::hours(1);
                std::filesystem::last_write_time(m_Dir / "out.txt", old);
                ASSERT_EQ(Run(in, 4096, piece), expected) << "round " << round;
                EXPECT_EQ(std::filesystem::last_write_time(m_Dir / "out.txt"), old)
                    << "round " << round << ": the same text leaves the output untouched";
            }
        });
    }
}

// Where the output cannot take back what it was given (a device, a pipe), a long line is held
// whole; where it can, its pieces go out and a replaced line takes them back.
TEST_F(ProcessFileTest, LongLinesGoInPiecesOnlyWhereTheOutputCanBeRewound) {
    struct Sink final : OutputSink {
        explicit Sink(bool canRewind) : rewindable(canRewind) {}
        void Write(const char* data, std::size_t size) override { out.append(data, size); }
        bool ToStream() const override { return false; }
        bool Rewindable() const override { return rewindable; }
        void Rewind(std::uint64_t size) override {
            EXPECT_TRUE(rewindable) << "rewound an output that cannot be";
            EXPECT_LE(size, out.size());
            out.resize(static_cast<std::size_t>(size));
            ++rewinds;
        }
        void Place() override {}
        bool rewindable;
        std::string out;
        int rewinds = 0;
    };
    SetRules({"b:->:{BuildNr}", "Zq->:first"});
    g_dwBuildNumber = 7;
    const std::string line(700000, 'c');  // twice that is more than the writer's buffer
    const std::string in = "x\n" + line + "b:" + line + "Zq\r\n" + line + "\n" + line + "Zq" + line;
    const std::string expected =
        model::Rewrite(in, {{"b:", "{BuildNr}"}, {"Zq", "first"}}, "7", test::Host("\n"));
    for (const bool rewindable : {false, true}) {
        Sink sink(rewindable);
        TextWriter out(sink);
        WriteFile(m_Dir / "in.txt", in);
        TextReader reader(m_Dir / "in.txt", "input file", 4096);
        RewriteBlocks([&](std::string_view& block,
                          LineWatcher* watcher) { return reader.ReadBlock(block, watcher); },
                      out, 64);
        EXPECT_EQ(sink.out, expected) << rewindable;
        EXPECT_EQ(sink.rewinds > 0, rewindable);
    }
}

// A replaced line longer than the writer's buffer is taken back from the file it went into: a
// new output, one whose old text differs, one whose old text is the same (left untouched, though
// the line's start differed from it), and one written in place (the file has a second name).
TEST_F(ProcessFileTest, ALongReplacedLineIsTakenBackFromTheFile) {
    SetRules({"b:->:{BuildNr}"});
    g_dwBuildNumber = 7;
    const std::string line(1500000, 'c');
    const std::string in = "x\n" + line + "b:\n" + line + "\n" + line + "b:";
    const std::string expected = test::Host("x\n7\n" + line + "\n7\n");
    const auto out = m_Dir / "out.txt";
    EXPECT_EQ(Run(in), expected) << "a new output";
    WriteFile(out, "old\n");
    EXPECT_EQ(Run(in), expected) << "an old text that differs";
    const auto old = std::filesystem::last_write_time(out) - std::chrono::hours(1);
    std::filesystem::last_write_time(out, old);
    EXPECT_EQ(Run(in), expected) << "the same text";
    EXPECT_EQ(std::filesystem::last_write_time(out), old) << "the same text leaves it untouched";
    WriteFile(out, "old\n");
    std::filesystem::create_hard_link(out, m_Dir / "second.txt");
    EXPECT_EQ(Run(in), expected) << "in place";
    EXPECT_EQ(ReadFile(m_Dir / "second.txt"), expected) << "in place, the same file";
}

// UTF-16 text in either byte order, with the bytes that fool a search by bytes: 0x0A inside a
// code unit (U+010A), a PATTERN's bytes across two code units, CR LF, a PATTERN that ends in CR,
// a lone surrogate, an odd last byte; in lines that straddle blocks.
// text as UTF-16 in either order, with its byte-order mark.
std::string EncodeUtf16(std::u16string_view text, bool little) {
    std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
    for (const char16_t u : text) {
        const char low = static_cast<char>(u & 0xFF), high = static_cast<char>(u >> 8);
        bytes += little ? low : high;
        bytes += little ? high : low;
    }
    return bytes;
}

TEST_F(ProcessFileTest, Utf16TextIsRewrittenInItsOwnCodeUnits) {
    const std::u16string units = {u'a',   u'B',   u'u',   u'-',   u'\r',  u'\n',
                                  0x010A, 0x0A0D, 0x2014, 0xD83D, 0x4261, 0x7500};
    const auto encode = EncodeUtf16;
    // "Bu" is in the bytes of U+4261 U+7500 (LE: 61 42 00 75), across the two: not in the text.
    EXPECT_EQ(model::Rewrite(encode(u"\x4261\x7500", true), {{"Bu", "X"}}, "7", "\n"),
              encode(u"\x4261\x7500\n", true));
    std::mt19937 rng(2026);
    g_dwBuildNumber = 7;
    // ASCII rules: the rules file's encoding is the host's (PATTERNs beyond ASCII: e2e_posix_test).
    const std::vector<model::Rule> rules = {
        {"Bu", "L{BuildNr}"}, {"a\r", "{BuildNr} a"}, {"-", "{BuildNr}"}};
    SetRules({"Bu->:L{BuildNr}", "a\r->:{BuildNr} a", "-->:{BuildNr}"});
    test::ForEachSearchVariant([&] {
        for (int round = 0; round < 200; ++round) {
            std::u16string text(rng() % (round % 10 == 0 ? 6000 : 400), u' ');
            for (char16_t& u : text) u = units[rng() % units.size()];
            std::string in = encode(text, round % 2 == 0);
            if (round % 5 == 0) in += '\x42';  // a last byte that makes no code unit
            if (round % 3 == 0) {
                for (char16_t& u : text)
                    if (u == u'-' || u == u'B') u = u'a';  // long stretches without a match
                in = encode(text, round % 2 == 0);
            }
            const std::string expected = model::Rewrite(in, rules, "7", test::Host("\n"));
            for (std::size_t block : {std::size_t{4096}, TextReader::kMaxBlock})
                ASSERT_EQ(Run(in, block), expected) << "round " << round << ", block " << block;
        }
    });
}

// Past the 2 MiB an output withholds, a text that still equals its old output is only compared:
// unchanged, it writes nothing and leaves the file as it was; one whose last line differs is made
// again from a second read of the input, in UTF-8 and in UTF-16; one that differs within the
// first MiB is written on at once, its input read once. A run with a new number, whose text all
// but always differs, writes a long text as it comes and reads its input once.
TEST_F(ProcessFileTest, ALongTextLikeItsOldOutputIsMadeAgainOnlyWhereItDiffersLate) {
    SetRules({"b:->:{BuildNr}"});
    std::string body;
    for (int i = 0; body.size() < (std::size_t{3} << 20); ++i)
        body += "line " + std::to_string(i) + "\n";
    std::u16string body16(body.begin(), body.end());
    const auto out = m_Dir / "out.txt";
    struct Case {
        const char* name;
        std::string in;
        std::size_t changeAt;  // in the old output, from its end; 0: none
        bool restarts;
        bool likelySame = true;
    };
    const std::vector<Case> cases = {
        {"the same text", body + "b:\n", 0, false},
        {"its last line differs", body + "b:\n", 3, true},
        {"it differs within the first MiB", body + "b:\n", (std::size_t{3} << 20) - 100, false},
        {"UTF-16, its last line differs", EncodeUtf16(body16 + u"b:\n", true), 5, true},
        {"a new number, its last line differs", body + "b:\n", 3, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(out);
        g_dwBuildNumber = 7;
        const std::string expected = Run(c.in);  // a new output, written as it comes
        std::string old = expected;
        if (c.changeAt != 0) old[old.size() - c.changeAt] ^= 1;
        WriteFile(out, old);
        const auto before = std::filesystem::last_write_time(out) - std::chrono::hours(1);
        std::filesystem::last_write_time(out, before);
        const test::StepCounter steps;
        RewriteFile(m_Dir / "in.txt", out, nullptr, {}, TextReader::kMaxBlock, kStreamedPiece,
                    c.likelySame)
            ->Place();
        EXPECT_TRUE(ReadFile(out) == expected);
        EXPECT_EQ(std::filesystem::last_write_time(out) == before, c.changeAt == 0);
        // The input and the old output are opened once each, and the input once more to restart.
        EXPECT_EQ(steps.Seen("open"), c.restarts ? 3 : 2);
        EXPECT_EQ(steps.Seen("write") == 0, c.changeAt == 0);
    }
}

// Each rule's LINE is expanded at its first match: every replaced line is its own rule's, with
// each {BuildNr} expanded, whichever rule comes first and however often one comes back, in
// UTF-8 (with CR LF line ends in the text) and in UTF-16, with few rules and with many.
TEST_F(ProcessFileTest, EachReplacedLineIsItsOwnRulesLine) {
    std::mt19937 rng(77);
    g_dwBuildNumber = 3056;
    for (const std::size_t count : {std::size_t{5}, PatternSet::kManyPatterns * 3}) {
        std::vector<model::Rule> rules;
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string n = std::to_string(i);
            rules.push_back({"P" + n + "q", "{BuildNr}" + n + (i % 3 == 0 ? "" : "#{BuildNr}-") +
                                                (i % 2 == 0 ? "{BuildNr}" : "") + "."});
            lines.push_back(rules.back().pattern + "->:" + rules.back().line);
        }
        SetRules(lines);
        // The last rules first, then any, each often.
        std::string text;
        std::u16string text16;
        for (std::size_t k = 0; k < 6 * count; ++k) {
            const std::size_t rule = k < 3 ? count - 1 - k : rng() % count;
            const std::string line = "x " + rules[rule].pattern + (k % 4 == 0 ? " y\r\n" : "\n");
            text += line + (k % 5 == 0 ? "plain\n" : "");
            text16 += std::u16string(line.begin(), line.end());
        }
        ForEachLookup([&] {
            EXPECT_EQ(Run(text), model::Rewrite(text, rules, "3056", test::Host("\n"))) << count;
            for (const bool little : {true, false}) {
                const std::string in = EncodeUtf16(text16, little);
                EXPECT_EQ(Run(in), model::Rewrite(in, rules, "3056", test::Host("\n")))
                    << count << (little ? " UTF-16LE" : " UTF-16BE");
            }
        });
    }
}

// A UTF-8 byte-order mark stays at the start, also when the first line is replaced.
TEST_F(ProcessFileTest, Utf8ByteOrderMarkStays) {
    SetRules({"Build:->:Build: {BuildNr}"});
    g_dwBuildNumber = 7;
    EXPECT_EQ(Run("\xEF\xBB\xBF"
                  "Build: 0\nx\n"),
              test::Host("\xEF\xBB\xBF"
                         "Build: 7\nx\n"));
    EXPECT_EQ(Run("\xEF\xBB\xBF"), test::Host("\xEF\xBB\xBF\n"));  // as a line of its own
}

}  // namespace
}  // namespace tagsmith
