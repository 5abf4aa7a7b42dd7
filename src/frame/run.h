#pragma once

#include <string>

namespace tagsmith {

// Writes the usage text to standard output.
void PrintUsage();

// One run of the tool: argv[1..] are FileWithRules FileToRead FileToWrite [Number]. Returns 0
// after a completed run and 1 (after the usage text) for a wrong argument count; a failed file
// operation passes up as FileError.
//
// Extensions: a lone --version prints the version (status 0); FileWithRules FileToRead
// FileToWrite [Number] followed by one or more "--also FileWithRules FileToRead FileToWrite"
// stamps every file in one turn on the build-number file, all with one number, saved once.
int RunTagsmith(int argc, const char* const* argv);

// The rules file of the step that runs or failed, for a message about it.
const std::string& RulesFileInUse();

}  // namespace tagsmith
