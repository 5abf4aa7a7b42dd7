#pragma once

#include <string>
#include <string_view>

#include "platform/file_error.h"

namespace tagsmith {

// The one line a failed run prints: the error's own text, with what the run knows that the
// system's reason does not say (which directory is missing, where a build-number file's name came
// from and where it was looked for).
std::string MessageFor(const FileError& error, std::string_view rulesFile);

}  // namespace tagsmith
