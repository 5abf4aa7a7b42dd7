// Rule parsing, matching (with every search variant) and expansion against plain std::string
// models.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/run_state.h"
#include "rules/rule.h"
#include "search/search.h"

using tagsmith::CRule;

namespace {

std::string ModelExpand(std::string line, const std::string& number) {
    for (std::size_t at = 0; (at = line.find("{BuildNr}", at)) != std::string::npos;
         at += number.size())
        line.replace(at, 9, number);
    return line;
}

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
    const std::size_t arrow = ruleLine.find("->:");
    if (arrow != std::string::npos) {
        Check(rule.Pattern() + "->:" + rule.Line() == ruleLine);
        Check(rule.Pattern().find("->:") == std::string::npos);
    } else {
        const std::size_t dash = ruleLine.rfind('-');
        Check(rule.Line().empty());
        Check(rule.Pattern() == (dash == std::string::npos ? "" : ruleLine.substr(0, dash + 1)));
    }
    Check(rule.IsValid() == (!rule.Pattern().empty() && !rule.Line().empty()));

    tagsmith::g_dwBuildNumber = number;
    Check(rule.Expand() == ModelExpand(rule.Line(), std::to_string(number)));
    if (!rule.Pattern().empty()) {
        const bool expected = input.find(rule.Pattern()) != std::string::npos;
        for (const tagsmith::SearchVariant v : tagsmith::SearchVariants()) {
            tagsmith::UseSearchVariant(v);
            Check(rule.Matches(input) == expected);
        }
    }
    return 0;
}
