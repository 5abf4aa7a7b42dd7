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

// Takes, without waiting, the lock that the tool takes on a build-number file (a write lock on
// the byte before the largest offset, owned by the open file description); true when it got it.
bool TryToolsLock(int fd);

// What the tool's wait notice adds for a holder that is this process (or a child forked from it):
// " (held by process <pid>, <program>)", the program as the system names this one.
std::string HeldBy(long pid);

}  // namespace tagsmith::test
