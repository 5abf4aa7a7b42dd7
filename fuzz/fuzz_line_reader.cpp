// The line reader on a real file (line by line and block by block, with a small buffer so that
// lines straddle it) against a model that splits lines with std::string, and one rewrite from
// file to file: the path of a run, which fuzz_rewrite tries in memory with every variant.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "frame/rewrite_file.h"
#include "fuzz_support.h"
#include "line_reader.h"
#include "model.h"
#include "state/run_state.h"
#include "text/text_file.h"
#include "whole_rewrite.h"

namespace {
constexpr std::size_t kSmallBlock = 4096;
}

// Input: the first line holds up to three patterns separated by 0xFF; the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t lf = all.find('\n');
    const std::string_view head = lf == std::string_view::npos ? all : all.substr(0, lf);
    const std::string_view text = lf == std::string_view::npos ? "" : all.substr(lf + 1);
    const std::string in = ScratchPath("in");
    const std::string out = ScratchPath("out");
    WriteScratch(in, text);
    const std::vector<std::string> expected = tagsmith::model::Lines(text);

    {
        tagsmith::test::LineReader reader(in, "input file", kSmallBlock);
        std::vector<std::string> lines;
        for (std::string_view line; reader.ReadLine(line);) lines.emplace_back(line);
        if (lines != expected) std::abort();
    }
    {
        tagsmith::TextReader reader(in, "input file", kSmallBlock);
        std::string joined;
        std::string_view block;
        while (reader.ReadBlock(block)) {
            joined.append(block);
            if (joined.size() < text.size() && block.back() != '\n') std::abort();
        }
        if (joined != text) std::abort();
    }

    const std::vector<tagsmith::model::Rule> rules = RulesFrom(head);
    tagsmith::test::ProcessFile(in, out, kSmallBlock);
    if (ReadScratch(out) != tagsmith::model::Rewrite(text, rules, "0")) std::abort();
    tagsmith::FreeRules();
    return 0;
}
