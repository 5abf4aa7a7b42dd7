#pragma once

namespace tagsmith {

// The tool's entry point, once the host's own entry has put the arguments into the tool's path
// form: runs the sequence and turns a failure into a message and an exit status.
int Main(int argc, const char* const* argv);

}  // namespace tagsmith
