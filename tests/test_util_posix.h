#pragma once

// Test helpers that only POSIX hosts have.

#include <string>
#include <vector>

#include "test_util.h"

namespace tagsmith::test {

// Runs any command (words[0] looked up on PATH) as RunTool runs the tool.
RunResult RunCommand(const std::vector<std::string>& words, const std::string& cwd,
                     const RunOptions& options = {});

// Starts any command without waiting, as SpawnTool does.
Process SpawnCommand(const std::vector<std::string>& words, const std::string& cwd);

// Waits for one process: its exit status, or 128 + the signal that ended it.
int Wait(Process process);

}  // namespace tagsmith::test
