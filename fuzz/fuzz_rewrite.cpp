// The rewriter in memory, with a search variant the input picks, against the line-by-line model:
// the text is handed over in blocks of whole lines (small, so that the block search meets block
// ends often) and the output collected in memory, so that no file slows an input down. One
// variant per input, not all of them: each is tried as often, and the fuzzer runs several times
// as many inputs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "model.h"
#include "rewrite/process_file.h"
#include "search/search.h"
#include "state/run_state.h"
#include "text/text_file.h"

namespace {

// Output collected in memory, which can be rewound or not, as a file or a pipe.
class MemorySink final : public tagsmith::OutputSink {
  public:
    explicit MemorySink(bool canRewind) : rewindable(canRewind) {}
    void Write(const char* data, std::size_t size) override { text.append(data, size); }
    bool ToStream() const override { return false; }
    bool Rewindable() const override { return rewindable; }
    void Rewind(std::uint64_t size) override {
        if (!rewindable || size > text.size()) std::abort();
        text.resize(static_cast<std::size_t>(size));
    }
    void Place() override {}
    bool rewindable;
    std::string text;
};

// Gives the block's first line to the watcher in pieces, as a reader does with a line longer than
// its buffer, where the watcher takes them: none holds the line's end. Returns the bytes given.
std::size_t GivePieces(std::string_view block, tagsmith::LineWatcher& watcher) {
    const std::size_t lf = std::min(block.find('\n'), block.size());
    const std::size_t end = lf < block.size() && lf > 0 && block[lf - 1] == '\r' ? lf - 1 : lf;
    std::size_t given = 0;
    for (;;) {
        const std::size_t piece = watcher.PieceSize(block.substr(given, end - given));
        if (piece == 0 || end - given < piece) return given;
        watcher.TakePiece(block.substr(given, piece));
        given += piece;
    }
}

// Blocks of whole lines of about limit bytes, the last line without a line end where the text
// has none, as TextReader::ReadBlock gives them.
std::vector<std::string_view> Blocks(std::string_view text, std::size_t limit) {
    std::vector<std::string_view> blocks;
    while (!text.empty()) {
        std::size_t end = text.find('\n', std::min(limit, text.size()) - 1);
        end = end == std::string_view::npos ? text.size() : end + 1;
        blocks.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return blocks;
}

}  // namespace

// Input: the first byte's low six bits pick the block size and its top two bits, with the
// input's length's second bit, the search variant (of those this CPU runs, so an input may pick
// another one elsewhere), and the input's length's parity how a line's first rule is found; its
// third bit whether the output can be rewound, its fourth whether long lines go in pieces, and
// the bits above the pieces' length; the first line holds up to three patterns separated by
// 0xFF; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t limit = 1 + data[0] % 64 * 16;
    const auto variants = tagsmith::SearchVariants();
    tagsmith::UseSearchVariant(variants[((data[0] >> 6) | (size & 2) << 1) % variants.size()]);
    tagsmith::UseRuleLookup(size % 2 ? tagsmith::RuleLookup::kTestEach
                                     : tagsmith::RuleLookup::kFromHits);
    const bool pieces = (size & 8) != 0;
    const std::size_t piece = 1 + (size >> 4) % 16;
    const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t lf = all.find('\n');
    const std::string_view head = lf == std::string_view::npos ? all : all.substr(0, lf);
    const std::string_view text = lf == std::string_view::npos ? "" : all.substr(lf + 1);

    const std::vector<tagsmith::model::Rule> rules = RulesFrom(head);
    const std::string model = tagsmith::model::Rewrite(text, rules, "0");
    const std::vector<std::string_view> blocks = Blocks(text, limit);
    MemorySink sink((size & 4) != 0);
    tagsmith::TextWriter out(sink);
    std::size_t next = 0;
    tagsmith::RewriteBlocks(
        [&](std::string_view& block, tagsmith::LineWatcher* watcher) {
            if (next == blocks.size()) return false;
            block = blocks[next++];
            if (watcher && pieces) {
                block.remove_prefix(GivePieces(block, *watcher));
                if (block.empty()) return false;  // the text ended in the pieces' line
            }
            // The block's first line shown as a reader shows a long one while reading it: limit
            // bytes more each time, those after it too, until they hold its LF.
            const std::string_view rest =
                text.substr(static_cast<std::size_t>(block.data() - text.data()));
            const std::size_t lf = std::min(rest.find('\n'), rest.size());
            for (std::size_t n = limit, noLf = 0; watcher && n < rest.size() + limit; n += limit) {
                noLf = watcher->Look(rest.substr(0, n), noLf);
                if (noLf > lf) std::abort();  // past the LF, which it claims is not there
                if (n > lf) break;
            }
            return true;
        },
        out, piece);
    if (sink.text != model) std::abort();
    tagsmith::FreeRules();
    return 0;
}
