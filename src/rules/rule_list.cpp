#include "rules/rule_list.h"

#include <string>

#include "frame/run_state.h"
#include "platform/text_file.h"

namespace tagsmith {

void ReadRules(std::string_view strRulesFile) {
    TextReader file(strRulesFile, "rules file");
    std::string_view line;
    std::size_t number = 0;
    while (file.ReadLine(line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        if (g_strBuildNumberFile.empty()) {
            g_strBuildNumberFile.assign(line);
            g_nBuildNumberFileLine = number;  // for a message that names the line
            continue;
        }
        auto rule = std::make_unique<CRule>(line);
        if (rule->IsValid()) g_Rules.AddTail(std::move(rule));
    }
}

void FreeRules() {
    g_Rules.RemoveAll();
}

}  // namespace tagsmith
