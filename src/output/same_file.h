#pragma once

#include <string_view>

#include "platform/os.h"

namespace tagsmith {

// Fails before anything is made when the output, found as node at path, is a file this run is
// reading (the input, the rules file), under whatever name: the same identity; or, where a file
// system shows one file with two identities (a FUSE mirror, a case-insensitive FUSE volume), the
// same size and time, and a proof that both names lead to one file, or no proof of the opposite.
void RefuseIfBeingRead(const os::Node& node, std::string_view role, std::string_view path);

}  // namespace tagsmith
