#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "rules/rule.h"

namespace tagsmith {

// The rules in rules-file order. The list owns them. The rules it makes from rule lines, and
// their bytes, lie side by side in a few large blocks of its own: a rules file of many thousand
// rules takes no allocation for each, and touches few pages.
class CRuleList {
  public:
    CRuleList() = default;
    CRuleList(CRuleList&& other) noexcept { *this = std::move(other); }
    CRuleList& operator=(CRuleList&& other) noexcept;
    ~CRuleList() { RemoveAll(); }

    void AddTail(std::unique_ptr<CRule> rule) { m_Rules.emplace_back(rule.release()); }
    // Appends the rule of a rule line when it is valid (see CRule::IsValid), a copy of its
    // bytes kept in the list; else the line is dropped.
    void AddLine(std::string_view strRuleLine);
    // Room for n more rules, in steps that grow with the list.
    void Expect(std::size_t n);
    // Deletes every rule.
    void RemoveAll();

    auto begin() const { return m_Rules.begin(); }
    auto end() const { return m_Rules.end(); }
    const CRule& operator[](std::size_t i) const { return *m_Rules[i]; }
    std::size_t size() const { return m_Rules.size(); }
    bool empty() const { return m_Rules.empty(); }

  private:
    // A rule in the list's blocks is only destroyed; the blocks go with the list.
    struct Deleter {
        bool inBlock = false;
        void operator()(CRule* rule) const {
            if (inBlock)
                rule->~CRule();
            else
                delete rule;
        }
    };
    // n bytes from the blocks, aligned for a CRule.
    char* Take(std::size_t n);

    std::vector<std::unique_ptr<CRule, Deleter>> m_Rules;
    std::vector<std::unique_ptr<char[]>> m_Blocks;
    char* m_pFree = nullptr;  // the unused end of the last block
    std::size_t m_nFree = 0;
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
