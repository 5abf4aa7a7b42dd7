#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "text/text_file.h"

namespace tagsmith {

// The rewrite of one text (the frame's RewriteFile gives it its input and output): every line
// that holds the PATTERN of a rule in g_Rules is replaced, whole, by the expanded LINE of the
// first such rule. The text, of a text that nextBlock gives block by block (whole lines, as
// TextReader::ReadBlock gives them, with the watcher given it; false at the end), into out,
// which is finished afterwards. A text that starts with a UTF-16 byte-order mark is rewritten as
// UTF-16 (see utf16.h); a UTF-8 byte-order mark stays at the start, also where the first line is
// replaced. A line from streamedPiece bytes long is streamed in pieces of that many, where out can
// be rewound: by default a read block's, so that no more than a few blocks of it are held (tests
// make them small).
using NextBlock = std::function<bool(std::string_view& block, LineWatcher* watcher)>;
inline constexpr std::size_t kStreamedPiece = TextReader::kMaxBlock;
void RewriteBlocks(const NextBlock& nextBlock, TextWriter& out,
                   std::size_t streamedPiece = kStreamedPiece);

// How the first matching rule of a line that holds a hit is found: from the PATTERNs' hits in the
// line, where the search is byte-wise (the default; one pass over the line for all rules), or by
// testing each rule on the line in turn, as a double-byte code page needs. Tests run both.
enum class RuleLookup { kFromHits, kTestEach };
void UseRuleLookup(RuleLookup lookup);

}  // namespace tagsmith
