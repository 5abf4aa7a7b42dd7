#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "search/search.h"

namespace tagsmith {

// One replacement rule from a rule line PATTERN->:LINE. PATTERN is the text before the first
// "->:", LINE the text after it; nothing is trimmed. Rules are handled by pointer only.
class CRule {
  public:
    // The rule keeps a copy of the rule line's bytes.
    explicit CRule(std::string_view strRuleLine);
    virtual ~CRule() = default;
    CRule(const CRule&) = delete;
    CRule& operator=(const CRule&) = delete;

    // Both PATTERN and LINE are non-empty.
    bool IsValid() const { return !m_Pattern.empty() && !m_Line.empty(); }
    // PATTERN occurs in the line: exact, case-sensitive, anywhere.
    bool Matches(std::string_view strInputLine) const;
    // LINE with every "{BuildNr}" (left to right, no overlap) replaced by g_dwBuildNumber.
    std::string Expand() const;

    std::string_view Pattern() const { return m_Pattern; }
    std::string_view Line() const { return m_Line; }

    // PATTERN and LINE of a rule line, as views into it.
    struct Parts {
        std::string_view pattern, line;
    };
    static Parts Split(std::string_view strRuleLine);

  private:
    friend class CRuleList;
    // A rule over bytes that outlive it: those of the rule list's store.
    explicit CRule(Parts parts) : m_Pattern(parts.pattern), m_Line(parts.line) {}

    std::unique_ptr<char[]> m_pOwn;  // the rule line's bytes, where the rule holds them itself
    std::string_view m_Pattern;
    std::string_view m_Line;
    // PATTERN prepared at the first Matches: with thousands of rules, most runs test none alone,
    // and a pointer keeps the rules that lie side by side small.
    mutable std::unique_ptr<Needle> m_pNeedle;
};

}  // namespace tagsmith
