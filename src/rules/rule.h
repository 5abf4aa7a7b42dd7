#pragma once

#include <string>
#include <string_view>

#include "search/search.h"

namespace tagsmith {

// One replacement rule from a rule line PATTERN->:LINE. PATTERN is the text before the first
// "->:", LINE the text after it; nothing is trimmed. Rules are handled by pointer only.
class CRule {
  public:
    explicit CRule(std::string_view strRuleLine);
    virtual ~CRule() = default;
    CRule(const CRule&) = delete;
    CRule& operator=(const CRule&) = delete;

    // Both PATTERN and LINE are non-empty.
    bool IsValid() const { return !m_strPattern.empty() && !m_strLine.empty(); }
    // PATTERN occurs in the line: exact, case-sensitive, anywhere.
    bool Matches(std::string_view strInputLine) const;
    // LINE with every "{BuildNr}" (left to right, no overlap) replaced by g_dwBuildNumber.
    std::string Expand() const;

    const std::string& Pattern() const { return m_strPattern; }
    const std::string& Line() const { return m_strLine; }

  private:
    void Parse(std::string_view strRuleLine);

    std::string m_strPattern;
    std::string m_strLine;
    Needle m_Needle{""};  // m_strPattern prepared for Matches
};

}  // namespace tagsmith
