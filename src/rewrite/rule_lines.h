#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rules/rule_list.h"

namespace tagsmith {

// Each rule's expanded LINE as the output takes it, made at the rule's first match: the number
// is fixed for the whole rewrite, so each is made once, and a run of many rules makes only
// those of the rules it uses (most of ten thousand may never match).
template <class Make>  // std::string(const CRule&)
class RuleLines {
  public:
    RuleLines(const CRuleList& rules, Make make)
        : m_Rules(rules), m_Make(std::move(make)), m_PlaceOf(rules.size(), 0) {
        // Room for all, so that none moves: the pages of those never made are never touched.
        m_Lines.reserve(rules.size());
    }

    const std::string& operator[](std::size_t rule) {
        std::uint32_t& place = m_PlaceOf[rule];
        if (place == 0) {
            m_Lines.push_back(m_Make(m_Rules[rule]));
            place = static_cast<std::uint32_t>(m_Lines.size());
        }
        return m_Lines[place - 1];
    }

  private:
    const CRuleList& m_Rules;
    Make m_Make;
    // Each rule's place in m_Lines plus one, or 0: not made yet. Four bytes a rule (a list of
    // 2^32 rules would take far more memory for the rules themselves).
    std::vector<std::uint32_t> m_PlaceOf;
    std::vector<std::string> m_Lines;  // in the order of their first match
};

}  // namespace tagsmith
