// The rules-file reader against a model built from the line split and the plain "->:" split.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/run_state.h"
#include "fuzz_support.h"
#include "rules/rule_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string path = ScratchPath("rules");
    WriteScratch(path, text);

    std::string modelPath;
    std::vector<std::pair<std::string, std::string>> modelRules;
    for (const std::string& line : ModelLines(text)) {
        if (line.empty() || line[0] == '#') continue;
        if (modelPath.empty()) {
            modelPath = line;
            continue;
        }
        const std::size_t arrow = line.find("->:");
        if (arrow != std::string::npos && arrow > 0 && arrow + 3 < line.size())
            modelRules.emplace_back(line.substr(0, arrow), line.substr(arrow + 3));
    }

    tagsmith::ReadRules(path);
    if (tagsmith::g_strBuildNumberFile != modelPath) std::abort();
    if (tagsmith::g_Rules.GetCount() != modelRules.size()) std::abort();
    std::size_t i = 0;
    for (const auto& rule : tagsmith::g_Rules) {
        if (rule->Pattern() != modelRules[i].first || rule->Line() != modelRules[i].second)
            std::abort();
        ++i;
    }
    tagsmith::FreeRules();
    if (!tagsmith::g_Rules.IsEmpty()) std::abort();
    tagsmith::g_strBuildNumberFile.clear();
    return 0;
}
