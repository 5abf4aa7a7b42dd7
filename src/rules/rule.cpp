#include "rules/rule.h"

#include <algorithm>

#include "number/number.h"
#include "search/search.h"
#include "state/run_state.h"

namespace tagsmith {

namespace {
constexpr std::string_view kAfterDash = ">:";
constexpr std::string_view kAfterBrace = "BuildNr}";
}  // namespace

CRule::CRule(std::string_view strRuleLine) : m_pOwn(new char[strRuleLine.size()]) {
    std::copy(strRuleLine.begin(), strRuleLine.end(), m_pOwn.get());
    const Parts parts = Split({m_pOwn.get(), strRuleLine.size()});
    m_Pattern = parts.pattern;
    m_Line = parts.line;
}

CRule::Parts CRule::Split(std::string_view strRuleLine) {
    // Walk from one "-" to the next: the first one followed by ">:" splits the line. Searching
    // for the "-" (rather than for "->:" as a whole) keeps every search a single-character one.
    std::size_t rest = 0;
    std::size_t lastDash = std::string_view::npos;
    while (rest < strRuleLine.size()) {
        const std::size_t dash = FindByte(strRuleLine, '-', rest);
        if (dash == std::string_view::npos) break;
        if (strRuleLine.substr(dash + 1, kAfterDash.size()) == kAfterDash)
            return {strRuleLine.substr(0, dash), strRuleLine.substr(dash + 1 + kAfterDash.size())};
        lastDash = dash;
        rest = dash + 1;
    }
    // No split: everything up to the last "-" (inclusive) was PATTERN text, LINE stays empty.
    if (lastDash == std::string_view::npos) return {};
    return {strRuleLine.substr(0, lastDash + 1), {}};
}

bool CRule::Matches(std::string_view strInputLine) const {
    if (!m_pNeedle) m_pNeedle = std::make_unique<Needle>(m_Pattern);
    return m_pNeedle->FindIn(strInputLine) != std::string_view::npos;
}

std::string CRule::Expand() const {
    const std::string_view line = m_Line;
    std::string result;
    result.reserve(line.size() + 8);
    std::size_t rest = 0;
    while (rest < line.size()) {
        const std::size_t brace = FindByte(line, '{', rest);
        if (brace == std::string_view::npos) {
            result.append(line.substr(rest));
            break;
        }
        result.append(line.substr(rest, brace - rest));
        if (line.substr(brace + 1, kAfterBrace.size()) == kAfterBrace) {
            result.append(FormatLu(g_dwBuildNumber).View());
            rest = brace + 1 + kAfterBrace.size();
        } else {
            result += '{';
            rest = brace + 1;
        }
    }
    return result;
}

}  // namespace tagsmith
