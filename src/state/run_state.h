#pragma once

// The state one run shares between its steps. It includes nothing of the tool, so that every
// step can include it; g_Rules is defined with its type, in rules/rule_list.cpp.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tagsmith {

class CRuleList;

extern CRuleList g_Rules;                   // the valid rules, in rules-file order
extern std::string g_strBuildNumberFile;    // as written in the rules file; empty until read
extern std::size_t g_nBuildNumberFileLine;  // the rules file's line that names it; 0 until read
extern std::size_t g_nRulesFileLines;       // the lines the rules file read last holds
extern std::uint32_t g_dwBuildNumber;       // the current build number; arithmetic modulo 2^32

}  // namespace tagsmith
