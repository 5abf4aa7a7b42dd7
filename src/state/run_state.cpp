/*
 * Gives the values the steps share their one storage, initially empty or zero.
 */
#include "state/run_state.h"

namespace tagsmith {

std::string g_strBuildNumberFile;
std::size_t g_nBuildNumberFileLine = 0;
std::size_t g_nRulesFileLines = 0;
std::uint32_t g_dwBuildNumber = 0;

}  // namespace tagsmith
