#include "rules/rule_list.h"

#include <string>

#include "frame/run_state.h"
#include "platform/text_file.h"

namespace tagsmith {

std::unique_ptr<CRule> CRuleList::RemoveHead() {
    if (IsEmpty()) return nullptr;
    std::unique_ptr<CRule> head = std::move(m_Rules[m_nHead++]);
    if (m_nHead == m_Rules.size()) {
        m_Rules.clear();
        m_nHead = 0;
    }
    return head;
}

void ReadRules(std::string_view strRulesFile) {
    TextReader file(strRulesFile, "rules file");
    std::string_view line;
    while (file.ReadLine(line)) {
        if (line.empty() || line[0] == '#') continue;
        if (g_strBuildNumberFile.empty()) {
            g_strBuildNumberFile.assign(line);
            continue;
        }
        auto rule = std::make_unique<CRule>(line);
        if (rule->IsValid()) g_Rules.AddTail(std::move(rule));
    }
}

void FreeRules() {
    while (!g_Rules.IsEmpty()) g_Rules.RemoveHead();
}

}  // namespace tagsmith
