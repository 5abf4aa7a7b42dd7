#pragma once

namespace tagsmith {

// Writes the usage text to standard output.
void PrintUsage();

// One run of the tool: argv[1..] are FileWithRules FileToRead FileToWrite [Number]. Returns 0
// after a completed run and 1 (after the usage text) for a wrong argument count; a failed file
// operation passes up as FileError.
int RunTagsmith(int argc, const char* const* argv);

}  // namespace tagsmith
