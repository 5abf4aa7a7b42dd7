#include "rewrite/process_file.h"

#include <vector>

#include "frame/run_state.h"
#include "platform/text_search.h"

namespace tagsmith {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Rewrites one block of whole lines. Rather than testing every line against every rule, each
// rule's PATTERN is searched in the whole block, and only lines that hold a hit are tested, with
// the same Matches as a line-by-line pass. A hit is only a candidate: a PATTERN that ends in CR
// can hit the CR of a CR LF line end, which is not part of the line.
class BlockRewriter {
  public:
    BlockRewriter(const CRuleList& rules, TextWriter& out)
        : m_Rules(rules), m_Out(out), m_Patterns(Patterns(rules)) {}

    void Rewrite(std::string_view block) {
        if (m_Rules.IsEmpty()) {
            m_Out.WriteLines(block);
            return;
        }
        m_Patterns.Reset();
        std::size_t written = 0;  // the block before it has been written
        std::size_t scan = 0;     // a line start; no line before it is left to test
        for (;;) {
            const std::size_t hit = m_Patterns.Next(block, scan);
            if (hit == kNone) break;
            const std::size_t lineStart = LineStart(block, scan, hit);
            const std::size_t lf = FindLineEnd(block, hit);
            const std::size_t next = lf == kNone ? block.size() : lf + 1;
            std::size_t lineEnd = lf == kNone ? block.size() : lf;
            if (lf != kNone && lineEnd > lineStart && block[lineEnd - 1] == '\r') --lineEnd;
            if (const CRule* rule = FirstMatch(block.substr(lineStart, lineEnd - lineStart))) {
                m_Out.WriteLines(block.substr(written, lineStart - written));
                m_Out.WriteLine(rule->Expand());
                written = next;
            }
            scan = next;
        }
        m_Out.WriteLines(block.substr(written));
    }

  private:
    static std::vector<std::string_view> Patterns(const CRuleList& rules) {
        std::vector<std::string_view> patterns;
        for (const auto& rule : rules) patterns.emplace_back(rule->Pattern());
        return patterns;
    }

    static std::size_t LineStart(std::string_view block, std::size_t scan, std::size_t hit) {
        const std::size_t lf = FindLastByte(block.substr(0, hit), '\n', scan);
        return lf == kNone ? scan : lf + 1;
    }

    const CRule* FirstMatch(std::string_view line) const {
        for (const auto& rule : m_Rules)
            if (rule->Matches(line)) return rule.get();
        return nullptr;
    }

    const CRuleList& m_Rules;
    TextWriter& m_Out;
    PatternSet m_Patterns;
};

}  // namespace

std::unique_ptr<TextWriter> RewriteFile(std::string_view strFileToRead,
                                        std::string_view strFileToWrite, std::size_t maxBlock) {
    TextReader in(strFileToRead, "input file", maxBlock);
    auto out =
        std::make_unique<TextWriter>(strFileToWrite, "output file", TextWriter::Mode::kCreate);
    BlockRewriter rewriter(g_Rules, *out);
    std::string_view block;
    while (in.ReadBlock(block)) rewriter.Rewrite(block);
    out->Finish();
    return out;
}

void ProcessFile(std::string_view strFileToRead, std::string_view strFileToWrite,
                 std::size_t maxBlock) {
    RewriteFile(strFileToRead, strFileToWrite, maxBlock)->Close();
}

}  // namespace tagsmith
