#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "rules/rule_list.h"

namespace tagsmith {

// Each rule's expanded LINE as the output takes it, made at the rule's first match: the number
// is fixed for the whole rewrite, so each is made once, and a run of many rules expands only
// the LINEs of the rules it uses (most of ten thousand may never match).
template <class Make>  // std::string(const CRule&), never empty: a line end at least
class RuleLines {
  public:
    RuleLines(const CRuleList& rules, Make make)
        : m_Rules(rules), m_Make(std::move(make)), m_Lines(rules.size()) {}

    const std::string& operator[](std::size_t rule) {
        std::string& line = m_Lines[rule];
        if (line.empty()) line = m_Make(m_Rules[rule]);  // empty: not made yet
        return line;
    }

  private:
    const CRuleList& m_Rules;
    Make m_Make;
    std::vector<std::string> m_Lines;  // by rule, each read where it is (one load a line)
};

}  // namespace tagsmith
