// The rules-file reader against the model.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "model.h"
#include "rules/rule_list.h"
#include "state/run_state.h"

// Parses the same bytes twice, by path through a scratch file and in memory by the model, and
// aborts on the first difference, leaving the globals empty for the next input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string path = ScratchPath("rules");
    WriteScratch(path, text);

    const tagsmith::model::RulesFile expected = tagsmith::model::ReadRules(text);

    tagsmith::ReadRules(path);
    if (tagsmith::g_strBuildNumberFile != expected.buildNumberFile) std::abort();
    // Equal counts are settled first, so that indexing expected.rules in the loop below stays in
    // range.
    if (static_cast<std::size_t>(std::distance(tagsmith::g_Rules.begin(),
                                               tagsmith::g_Rules.end())) != expected.rules.size())
        std::abort();
    std::size_t i = 0;
    for (const auto& rule : tagsmith::g_Rules) {
        if (rule->Pattern() != expected.rules[i].pattern || rule->Line() != expected.rules[i].line)
            std::abort();
        ++i;
    }
    // The fuzzer runs many inputs in one process, and g_Rules outlives this call.
    tagsmith::FreeRules();
    if (tagsmith::g_Rules.begin() != tagsmith::g_Rules.end()) std::abort();
    tagsmith::g_strBuildNumberFile.clear();
    return 0;
}
