#include "rewrite/process_file.h"

#include <string>
#include <utility>
#include <vector>

#include "frame/run_state.h"
#include "rewrite/utf16.h"
#include "search/search.h"

namespace tagsmith {

namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::size_t kUnknown = kNone - 1;

RuleLookup g_RuleLookup = RuleLookup::kFromHits;

// Rewrites one block of whole lines. Rather than testing every line against every rule, the
// rules' PATTERNs are searched in the whole block at once, and only a line that holds a hit is
// looked at. Each hit names the lowest rule starting there, so the lowest of a line's hits is its
// first matching rule (see FirstHit). A hit is only a candidate where the search is not exact: a
// PATTERN that ends in CR can hit the CR of a CR LF line end, which is not part of the line, and
// a double-byte code page can put a hit inside a character; such lines test each rule.
class BlockRewriter {
  public:
    BlockRewriter(const CRuleList& rules, TextWriter& out)
        : m_Out(out), m_Patterns(Patterns(rules)) {
        m_Patterns.Watch('\r');
        // The number is fixed for the whole rewrite, so each LINE is expanded once.
        for (const auto& rule : rules) {
            m_Rules.push_back(rule.get());
            m_Lines.push_back(TextWriter::HostLine(rule->Expand()));
        }
    }

    void Rewrite(std::string_view block) {
        m_nNextCr = kUnknown;
        if (m_Rules.empty()) {
            m_Out.WriteLines(block);
            return;
        }
        m_Patterns.Reset();
        std::size_t written = 0;  // the block before it has been written
        std::size_t scan = 0;     // a line start; no line before it is left to test
        for (;;) {
            const PatternSet::Hit hit = m_Patterns.Next(block, scan);
            if (hit.at == kNone) break;
            const auto [lineStart, lf] = LineAround(block, scan, hit.at);
            const std::size_t next = lf == kNone ? block.size() : lf + 1;
            std::size_t lineEnd = lf == kNone ? block.size() : lf;
            if (lf != kNone && lineEnd > lineStart && block[lineEnd - 1] == '\r') --lineEnd;
            const std::string_view line = block.substr(lineStart, lineEnd - lineStart);
            const std::size_t first = m_bFromHits ? FirstHit(block, hit, lineEnd) : kUnknown;
            if (const std::size_t rule = first == kUnknown ? FirstMatch(line) : first;
                rule != kNone) {
                Copy(block, written, lineStart);
                m_Out.WriteHostText(m_Lines[rule]);
                written = next;
            }
            scan = next;
        }
        Copy(block, written, block.size());
    }

  private:
    static std::vector<std::string_view> Patterns(const CRuleList& rules) {
        std::vector<std::string_view> patterns;
        for (const auto& rule : rules) patterns.emplace_back(rule->Pattern());
        return patterns;
    }

    // Writes the lines of block in [from, to) as they are, less the CRs of CR LF line ends. The
    // search for PATTERNs looks for CRs on its way; where it could not tell, the search for
    // CRs goes once through the block, not once for each stretch of it.
    void Copy(std::string_view block, std::size_t from, std::size_t to) {
        if (from == to) return;
        if (m_Patterns.Clean(from, to)) {  // the search for PATTERNs saw no CR there
            m_Out.WriteLines(block.substr(from, to - from), true);
            return;
        }
        if (m_nNextCr == kUnknown || (m_nNextCr != kNone && m_nNextCr < from))
            m_nNextCr = block.find('\r', from);
        m_Out.WriteLines(block.substr(from, to - from), m_nNextCr >= to);
    }

    // The start and the line end (LF, or kNone) of the line that holds the hit, given that
    // scan starts a line. A hit close to scan (hits on line after line) is likely in the line
    // at scan, whose end one search forward finds; else the start is searched back from it.
    static std::pair<std::size_t, std::size_t> LineAround(std::string_view block, std::size_t scan,
                                                          std::size_t hit) {
        std::size_t start = scan;
        if (hit - scan < kNear) {
            const std::size_t lf = FindLineEnd(block, scan);
            if (lf >= hit) return {scan, lf};
            start = lf + 1;
        }
        const std::size_t lf = FindLastByte(block.substr(0, hit), '\n', start);
        return {lf == kNone ? start : lf + 1, FindLineEnd(block, hit)};
    }
    static constexpr std::size_t kNear = 128;

    // The first rule that matches the line, found from the hits in it, where the search is
    // byte-wise: the set finds the earliest place where a PATTERN starts and the lowest rule
    // starting there, so the lowest rule of all the line's hits is the first rule that matches,
    // and no rule is tested on the line again. A hit that runs past the line's end (a PATTERN
    // ending in CR, on the CR of a CR LF line end) may hide another rule at its place: kUnknown
    // then sends the line to the test of each rule.
    std::size_t FirstHit(std::string_view block, PatternSet::Hit hit, std::size_t lineEnd) {
        std::size_t first = kNone;
        for (; hit.at != kNone && hit.at < lineEnd; hit = m_Patterns.Next(block, hit.at + 1)) {
            if (hit.at + m_Rules[hit.id]->Pattern().size() > lineEnd) return kUnknown;
            if (hit.id < first) first = hit.id;
            if (first == 0) break;
        }
        return first;
    }

    // The first rule that matches the line, each tested in turn, or kNone.
    std::size_t FirstMatch(std::string_view line) const {
        for (std::size_t i = 0; i < m_Rules.size(); ++i)
            if (m_Rules[i]->Matches(line)) return i;
        return kNone;
    }

    TextWriter& m_Out;
    std::vector<const CRule*> m_Rules;
    std::vector<std::string> m_Lines;  // each rule's expanded LINE, with the host's line end
    const bool m_bFromHits = SearchIsBytewise() && g_RuleLookup == RuleLookup::kFromHits;
    std::size_t m_nNextCr = kUnknown;  // the block's first CR from the last Copy on, or kNone
    PatternSet m_Patterns;
};

}  // namespace

void UseRuleLookup(RuleLookup lookup) {
    g_RuleLookup = lookup;
}

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// UTF-16 text, known by its byte-order mark, is rewritten in its own code units.
void RewriteUtf16(ByteOrder order, std::string_view block,
                  const std::function<bool(std::string_view&)>& nextBlock, TextWriter& out) {
    Utf16Rewriter rewriter(g_Rules, order, out);
    do rewriter.Rewrite(block);
    while (nextBlock(block));
    rewriter.Finish();
}

}  // namespace

void RewriteBlocks(const std::function<bool(std::string_view&)>& nextBlock, TextWriter& out) {
    std::string_view block;
    if (nextBlock(block)) {
        ByteOrder order;
        if (Utf16ByteOrder(block, order)) {
            RewriteUtf16(order, block, nextBlock, out);
            out.Finish();
            return;
        }
        BlockRewriter rewriter(g_Rules, out);
        // A UTF-8 byte-order mark stays where it is, whether or not the first line is replaced.
        if (block.substr(0, kUtf8Mark.size()) == kUtf8Mark && block.size() > kUtf8Mark.size()) {
            out.WriteHostText(kUtf8Mark);
            block.remove_prefix(kUtf8Mark.size());
        }
        do rewriter.Rewrite(block);
        while (nextBlock(block));
    }
    out.Finish();
}

std::unique_ptr<OutputFile> RewriteFile(std::string_view strFileToRead,
                                        std::string_view strFileToWrite, const os::LockedFile* held,
                                        std::size_t maxBlock) {
    TextReader in(strFileToRead, "input file", maxBlock);
    auto out = std::make_unique<OutputFile>(strFileToWrite, "output file", held);
    TextWriter text(*out);
    RewriteBlocks([&](std::string_view& block) { return in.ReadBlock(block); }, text);
    return out;
}

void ProcessFile(std::string_view strFileToRead, std::string_view strFileToWrite,
                 std::size_t maxBlock) {
    RewriteFile(strFileToRead, strFileToWrite, nullptr, maxBlock)->Place();
}

}  // namespace tagsmith
