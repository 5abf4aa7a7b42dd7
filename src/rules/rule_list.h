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
    // Deletes every rule.
    void RemoveAll() { m_Rules.clear(); }

    auto begin() const { return m_Rules.begin(); }
    auto end() const { return m_Rules.end(); }
    const CRule& operator[](std::size_t i) const { return *m_Rules[i]; }

  private:
    std::vector<std::unique_ptr<CRule>> m_Rules;
};

// Reads the rules file: empty lines and lines starting with '#' are skipped; the first other line
// becomes g_strBuildNumberFile exactly as written; every later one becomes a rule, appended to
// g_Rules when valid and dropped silently otherwise. A rules file that starts with a UTF-16
// byte-order mark is read as UTF-16 and taken into the encoding rules files have on this host;
// a UTF-8 byte-order mark is dropped.
void ReadRules(std::string_view strRulesFile);

// Deletes every rule; g_Rules is empty afterwards.
void FreeRules();

}  // namespace tagsmith
