/*
 * Checks how a rule line is split, matched and expanded, first byte by byte and then with
 * double-byte characters. Every rule is built from a whole rule line, so matching and expansion
 * run on what the split produced. The build number and the lead-byte table are shared by the whole
 * process, so tests that set them put them back.
 */
#include "rules/rule.h"

#include <gtest/gtest.h>

#include "search/search.h"
#include "state/run_state.h"

namespace tagsmith {
namespace {

TEST(CRule, SplitsAtTheFirstArrow) {
    // In "-->:x" the first dash is followed by "->", not ">:", so the second one splits and
    // PATTERN is "-". Without any arrow, PATTERN runs through the last dash, as "abc-" from
    // "abc-def", and the empty LINE makes the rule invalid.
    const struct {
        std::string line, pattern, text;
        bool valid;
    } cases[] = {
        {"Build:->:Build: {BuildNr}", "Build:", "Build: {BuildNr}", true},
        {"a-b->:c", "a-b", "c", true},
        {"-->:x", "-", "x", true},
        {"a->:b->:c", "a", "b->:c", true},
        {"->:x", "", "x", false},
        {"abc->:", "abc", "", false},
        {"abc-def", "abc-", "", false},
        {"abc", "", "", false},
        {"a-->:b", "a-", "b", true},
        {"", "", "", false},
        {"->:", "", "", false},
        {"a->b->:c", "a->b", "c", true},
        {" a ->: b ", " a ", " b ", true},  // nothing is trimmed
        {"a-\r->:b\r", "a-\r", "b\r", true},
        {"x-y-", "x-y-", "", false},
    };
    for (const auto& c : cases) {
        const CRule rule(c.line);
        EXPECT_EQ(rule.Pattern(), c.pattern) << c.line;
        EXPECT_EQ(rule.Line(), c.text) << c.line;
        EXPECT_EQ(rule.IsValid(), c.valid) << c.line;
    }
}

TEST(CRule, MatchesExactSubstringAnywhere) {
    const CRule rule("Build:->:x");
    // The first call prepares the rule's needle and the later ones reuse it, so these also check
    // that a search leaves nothing behind.
    EXPECT_TRUE(rule.Matches("Build:"));
    EXPECT_TRUE(rule.Matches("  Build: 0 trailing"));
    EXPECT_TRUE(rule.Matches("xxBuild:"));
    EXPECT_FALSE(rule.Matches("build:"));
    EXPECT_FALSE(rule.Matches("Build"));
    EXPECT_FALSE(rule.Matches("Bui"));  // PATTERN longer than the line
    EXPECT_FALSE(rule.Matches(""));
    EXPECT_FALSE(rule.Matches("B uild:"));
    // The length is given because a string made from the bare literal would end at the NUL,
    // leaving "a" and no arrow.
    const CRule nul(std::string("a\0b->:x", 7));
    EXPECT_TRUE(nul.Matches(std::string("za\0bz", 5)));
    EXPECT_FALSE(nul.Matches("ab"));
}

class CRuleExpand : public ::testing::Test {
  protected:
    void TearDown() override { g_dwBuildNumber = 0; }
};

TEST_F(CRuleExpand, ReplacesEveryBuildNrLeftToRight) {
    // A brace that opens no placeholder is copied alone and the scan resumes right after it, so in
    // "{{BuildNr}" the second brace still counts, giving "{42".
    const struct {
        std::string line, expanded;
    } cases[] = {
        {"Build: {BuildNr}", "Build: 42"},
        {"{BuildNr}.{BuildNr}", "42.42"},
        {"{{BuildNr}", "{42"},
        {"{BuildNr}}", "42}"},
        {"{buildnr}", "{buildnr}"},
        {"{BuildNr", "{BuildNr"},
        {"no braces", "no braces"},
        {"{BuildNr}{BuildNr}", "4242"},
        {"{Build{BuildNr}", "{Build42"},
        {"{", "{"},
        {"end {", "end {"},
    };
    g_dwBuildNumber = 42;
    for (const auto& c : cases) {
        const CRule rule("p->:" + c.line);
        EXPECT_EQ(rule.Expand(), c.expanded) << c.line;
    }
}

TEST_F(CRuleExpand, ReadsTheNumberAtEachCallAndNeverShowsASign) {
    const CRule rule("p->:v{BuildNr}");
    g_dwBuildNumber = 0;
    EXPECT_EQ(rule.Expand(), "v0");
    // The largest 32-bit value, which would print as -1 if taken as signed.
    g_dwBuildNumber = 4294967295u;
    EXPECT_EQ(rule.Expand(), "v4294967295");
}

// With Shift-JIS as the host's code page: 0x83 0x7B is one character, not 0x83 and "{".
TEST(CRule, DoubleByteCharactersAreUnits) {
    // Only part of Shift-JIS's lead bytes, enough for the 0x83 used here.
    LeadByteTable lead{};
    for (int b = 0x81; b <= 0x9F; ++b) lead[b] = true;
    UseLeadBytes(&lead);
    g_dwBuildNumber = 42;
    const CRule expand("x->:\x83{BuildNr} {BuildNr}");
    EXPECT_EQ(expand.Expand(), "\x83{BuildNr} 42");
    const CRule brace("{->:y");
    EXPECT_FALSE(brace.Matches("\x83\x7B"));
    EXPECT_TRUE(brace.Matches("\x83\x7B{"));
    // A lead byte takes the next byte as its second, whatever it is, as the code page's own
    // functions do: here the "-" is no dash, so nothing is PATTERN text.
    const CRule dashAsSecondByte("a\x83-");
    // With no dash found, Split returns both parts empty; in the next case the real dash at 1 is
    // the last one, so PATTERN stops there.
    EXPECT_EQ(dashAsSecondByte.Pattern(), "");
    EXPECT_EQ(CRule("a-\x83-").Pattern(), "a-");
    UseLeadBytes(nullptr);
    g_dwBuildNumber = 0;
    // This rule's needle was prepared while the table was in force, so the table has to count at
    // each search, not at preparation.
    EXPECT_TRUE(brace.Matches("\x83\x7B"));  // byte-wise again
}

}  // namespace
}  // namespace tagsmith
