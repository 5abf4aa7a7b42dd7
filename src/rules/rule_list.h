#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "rules/rule.h"

namespace tagsmith {

// The rules in rules-file order. The list owns them.
class CRuleList {
  public:
    void AddTail(std::unique_ptr<CRule> rule) { m_Rules.push_back(std::move(rule)); }
    std::unique_ptr<CRule> RemoveHead();
    std::size_t GetCount() const { return m_Rules.size() - m_nHead; }
    bool IsEmpty() const { return GetCount() == 0; }

    auto begin() const { return m_Rules.begin() + static_cast<std::ptrdiff_t>(m_nHead); }
    auto end() const { return m_Rules.end(); }
    const CRule& operator[](std::size_t i) const { return *m_Rules[m_nHead + i]; }

  private:
    std::vector<std::unique_ptr<CRule>> m_Rules;
    std::size_t m_nHead = 0;  // rules before it have been removed
};

// Reads the rules file: empty lines and lines starting with '#' are skipped; the first other line
// becomes g_strBuildNumberFile exactly as written; every later one becomes a rule, appended to
// g_Rules when valid and dropped silently otherwise.
void ReadRules(std::string_view strRulesFile);

// Deletes every rule; g_Rules is empty afterwards.
void FreeRules();

}  // namespace tagsmith
