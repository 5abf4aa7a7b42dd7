#include "rewrite/process_file.h"

#include <cstring>
#include <limits>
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
    BlockRewriter(const CRuleList& rules, TextWriter& out) : m_Rules(rules), m_Out(out) {
        m_NextHit.resize(rules.GetCount());
    }

    void Rewrite(std::string_view block) {
        if (m_Rules.IsEmpty()) {
            m_Out.WriteLines(block);
            return;
        }
        std::fill(m_NextHit.begin(), m_NextHit.end(), kUnknown);
        std::size_t written = 0;  // the block before it has been written
        std::size_t scan = 0;     // a line start; no line before it is left to test
        for (;;) {
            const std::size_t hit = EarliestHit(block, scan);
            if (hit == kNone) break;
            const std::size_t lineStart = LineStart(block, scan, hit);
            const std::size_t lf = FindByte(block, '\n', hit);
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
    static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max() - 1;

    // The earliest position at or after scan where some PATTERN occurs, or kNone.
    std::size_t EarliestHit(std::string_view block, std::size_t scan) {
        std::size_t earliest = kNone;
        std::size_t i = 0;
        for (const auto& rule : m_Rules) {
            std::size_t& next = m_NextHit[i++];
            if (next == kUnknown || (next != kNone && next < scan))
                next = FindText(block, rule->Pattern(), scan);
            if (next < earliest) earliest = next;
        }
        return earliest;
    }

    static std::size_t LineStart(std::string_view block, std::size_t scan, std::size_t hit) {
        for (std::size_t i = hit; i > scan; --i)
            if (block[i - 1] == '\n') return i;
        return scan;
    }

    const CRule* FirstMatch(std::string_view line) const {
        for (const auto& rule : m_Rules)
            if (rule->Matches(line)) return rule.get();
        return nullptr;
    }

    const CRuleList& m_Rules;
    TextWriter& m_Out;
    std::vector<std::size_t> m_NextHit;  // per rule: next hit in the block, kNone or kUnknown
};

}  // namespace

void ProcessFile(std::string_view strFileToRead, std::string_view strFileToWrite,
                 std::size_t maxBlock) {
    TextReader in(strFileToRead, "input file", maxBlock);
    TextWriter out(strFileToWrite, "output file", TextWriter::Mode::kCreate);
    BlockRewriter rewriter(g_Rules, out);
    std::string_view block;
    while (in.ReadBlock(block)) rewriter.Rewrite(block);
    out.Close();
}

}  // namespace tagsmith
