#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "output/output_file.h"
#include "platform/text_file.h"

namespace tagsmith {

// Writes strFileToWrite as a copy of strFileToRead in which every line that holds the PATTERN of
// a rule in g_Rules is replaced, whole, by the expanded LINE of the first such rule. Every output
// line, the last one included, ends with the host's line end. strFileToRead is only read.
// maxBlock bounds the read buffer (beyond the longest line); tests make it small.
void ProcessFile(std::string_view strFileToRead, std::string_view strFileToWrite,
                 std::size_t maxBlock = TextReader::kMaxBlock);

// The rewrite itself, of a text that nextBlock gives block by block (whole lines, as
// TextReader::ReadBlock gives them, with the watcher given it; false at the end), into out,
// which is finished afterwards. A text that starts with a UTF-16 byte-order mark is rewritten as
// UTF-16 (see utf16.h); a UTF-8 byte-order mark stays at the start, also where the first line is
// replaced.
using NextBlock = std::function<bool(std::string_view& block, LineWatcher* watcher)>;
void RewriteBlocks(const NextBlock& nextBlock, TextWriter& out);

// How the first matching rule of a line that holds a hit is found: from the PATTERNs' hits in the
// line, where the search is byte-wise (the default; one pass over the line for all rules), or by
// testing each rule on the line in turn, as a double-byte code page needs. Tests run both.
enum class RuleLookup { kFromHits, kTestEach };
void UseRuleLookup(RuleLookup lookup);

// The same rewrite, stopped short of putting the output in place: the text is complete and the
// input closed; Place on the result puts it in place, and dropping it leaves the old file. held:
// the build-number file, locked; journalDirectory: its directory (see OutputFile).
std::unique_ptr<OutputFile> RewriteFile(std::string_view strFileToRead,
                                        std::string_view strFileToWrite, const os::LockedFile* held,
                                        std::string_view journalDirectory = {},
                                        std::size_t maxBlock = TextReader::kMaxBlock);

}  // namespace tagsmith
