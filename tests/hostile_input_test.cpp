// Hostile input on every host: odd bytes in every file, and a rules file of a million lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "test_util.h"

namespace tagsmith {
namespace {

using namespace e2e;
using test::Host;

// The usual three files with these contents.
Files Given(const std::string& rules, const std::string& version, const std::string& input) {
    return {{"rules.txt", rules}, {"version.txt", version}, {"in.txt", input}};
}

TEST(HostileInput, OddBytesPassThroughExactly) {
    using namespace std::string_literals;
    const std::string bytes = "\xEF\xBB\xBFok\n\0\0\n\xFF\xFE\x80\nlone\rcr\n"s;
    const std::string nulPattern = "version.txt\na\0b->:hit {BuildNr}\n"s;
    const std::string oddRule = "version.txt\n\xFF\xFE->:\xC3(\n";
    const std::string oddInput =
        "a\xFF\xFE"
        "b\n";
    const std::string nulPath = "vers\0ion.txt\nx->:y\n"s;
    const std::string huge = "123456789012345678901234567890\n";
    const std::string nulNumber =
        "7\0"
        "9\n"s;
    const std::vector<Case> cases = {
        {"NUL, lone CR, BOM and invalid UTF-8 in the input", Given(kRules, "1\n", bytes), kArgs, 0,
         "", "", With(Given(kRules, Saved("1\n", "2"), bytes), {{"out.txt", Host(bytes)}})},
        {"NUL in a PATTERN", Given(nulPattern, "1\n", "xa\0by\nab\n"s), kArgs, 0, "", "",
         With(Given(nulPattern, Saved("1\n", "2"), "xa\0by\nab\n"s),
              {{"out.txt", Host("hit 2\nab\n")}})},
        // Where 0xFE starts a double-byte character (code pages 936, 949, 950), the input's
        // 0xFE "b" is one character, which a PATTERN ending in a lone 0xFE does not match.
        {"invalid UTF-8 PATTERN and LINE", Given(oddRule, "1\n", oddInput), kArgs, 0, "", "",
         With(Given(oddRule, Saved("1\n", "2"), oddInput),
              {{"out.txt", test::LeadByte(0xFE) ? Host(oddInput) : Host("\xC3(\n")}})},
        {"NUL in the build-number path", Given(nulPath, "1\n", "x\n"), kArgs, 2, "",
         ErrorLine("cannot open build-number file 'vers\\x00ion.txt': the path contains a NUL "
                   "byte"),
         Given(nulPath, "1\n", "x\n")},
        {"number far beyond 32 bits", Given(kRules, huge, "Build:\n"), kArgs, 0, "", "",
         With(Given(kRules, Saved(huge, "1312754387"), "Build:\n"),  // old bytes stay
              {{"out.txt", Host("Build: 1312754387\n")}})},
        {"NUL in the build-number file", Given(kRules, nulNumber, "Build:\n"), kArgs, 0, "", "",
         With(Given(kRules, Saved(nulNumber, "8"), "Build:\n"), {{"out.txt", Host("Build: 8\n")}})},
    };
    RunCases(cases);
}

TEST(HostileInput, SlowRulesFileOfAMillionLines) {
    std::string rules = "version.txt\n";
    for (int i = 0; i < 1000000; ++i)
        rules += (i % 3 ? "key" + std::to_string(i) + "->:v" : std::string("no arrow here")) + "\n";
    rules += "needle->:found {BuildNr}\n";
    RunCases({{"a million rule lines", Given(rules, "0\n", "a needle\nkey\n"), kArgs, 0, "", "",
               With(Given(rules, Saved("0\n", "1"), "a needle\nkey\n"),
                    {{"out.txt", Host("found 1\nkey\n")}})}},
             test::Unwrapped());
}

}  // namespace
}  // namespace tagsmith
