#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "output/output_file.h"
#include "rewrite/process_file.h"
#include "text/text_file.h"

namespace tagsmith {

// One file's rewrite (src/rewrite) between its input and its output, which the frame opens: the
// output is an OutputFile, so that the rewrite knows only the TextWriter over it.

// Writes strFileToWrite as a copy of strFileToRead in which every line that holds the PATTERN of
// a rule in g_Rules is replaced, whole, by the expanded LINE of the first such rule. Every output
// line, the last one included, ends with the host's line end. strFileToRead is only read.
// Stopped short of putting the output in place: the text is complete and the input closed; Place
// on the result puts it in place, and dropping it leaves the old file. locked: the build-number
// file, locked; journalDirectory: its directory (see OutputFile). maxBlock bounds the read buffer
// (beyond the longest line), streamedPiece the pieces of a long line (see RewriteBlocks); tests
// make them small. likelySame: the text may well equal the old output (the run writes the number
// the build-number file holds), so that, past what an output withholds, it is worth comparing
// only and making the text again at a difference; else a long text is written as it comes.
std::unique_ptr<OutputFile> RewriteFile(
    std::string_view strFileToRead, std::string_view strFileToWrite, const os::LockedFile* locked,
    std::string_view journalDirectory = {}, std::size_t maxBlock = TextReader::kMaxBlock,
    std::size_t streamedPiece = kStreamedPiece, bool likelySame = true);

}  // namespace tagsmith
