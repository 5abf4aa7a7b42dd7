// Rule parsing, matching (with every search variant) and expansion against plain std::string
// models.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model.h"
#include "rules/rule.h"
#include "search/search.h"
#include "state/run_state.h"

using tagsmith::CRule;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

// Input: 4 bytes of build number, then the rule line, then (after a 0xFF byte) an input line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::uint32_t number;
    std::memcpy(&number, data, 4);
    const std::string rest(reinterpret_cast<const char*>(data) + 4, size - 4);
    const std::size_t split = rest.find('\xFF');
    const std::string ruleLine = rest.substr(0, split);
    const std::string input = split == std::string::npos ? "" : rest.substr(split + 1);

    const CRule rule(ruleLine);
    const tagsmith::model::Rule expected = tagsmith::model::SplitRule(ruleLine);
    Check(rule.Pattern() == expected.pattern && rule.Line() == expected.line);
    Check(rule.IsValid() == (!rule.Pattern().empty() && !rule.Line().empty()));

    tagsmith::g_dwBuildNumber = number;
    Check(rule.Expand() ==
          tagsmith::model::Expand(std::string(rule.Line()), std::to_string(number)));
    if (!rule.Pattern().empty()) {
        const bool expected = input.find(rule.Pattern()) != std::string::npos;
        for (const tagsmith::SearchVariant v : tagsmith::SearchVariants()) {
            tagsmith::UseSearchVariant(v);
            Check(rule.Matches(input) == expected);
        }
    }
    return 0;
}
