#pragma once

#include <cstddef>
#include <string_view>

#include "frame/rewrite_file.h"

namespace tagsmith::test {

// A whole rewrite, put in place, with no build-number file held: what the run does for each
// file, less the turn.
inline void ProcessFile(std::string_view strFileToRead, std::string_view strFileToWrite,
                        std::size_t maxBlock = TextReader::kMaxBlock,
                        std::size_t streamedPiece = kStreamedPiece) {
    RewriteFile(strFileToRead, strFileToWrite, nullptr, {}, maxBlock, streamedPiece)->Place();
}

}  // namespace tagsmith::test
