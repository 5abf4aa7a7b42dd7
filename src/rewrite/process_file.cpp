#include "rewrite/process_file.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "rewrite/rule_lines.h"
#include "rewrite/utf16_rewriter.h"
#include "search/search.h"
#include "state/run_state.h"
#include "text/line_end.h"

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
// A line longer than a quarter block is searched while it is read (Look, a step at a time), and
// the rewrite of its block goes on from where that search ended. A line of a streamed piece or
// longer, where the output can be rewound, is not held at all (TakePiece): its bytes go out as
// they come, a piece at a time, while the PATTERNs are searched across the pieces' ends; a rule
// found takes them back and its LINE goes there instead.
class BlockRewriter final : public LineWatcher {
  public:
    BlockRewriter(const CRuleList& rules, TextWriter& out, std::size_t streamedPiece)
        : m_Out(out), m_Rules(rules), m_Lines(rules, HostLineOf), m_Patterns(Patterns(rules)) {
        for (const auto& rule : rules) m_nLongest = std::max(m_nLongest, rule->Pattern().size());
        // Pieces need an output that takes back a replaced line's start, unless nothing is
        // replaced, and a byte-wise search: a double-byte character's bytes may lie across them.
        if (m_Rules.empty() || (out.Rewindable() && SearchIsBytewise()))
            m_nStreamedPiece = streamedPiece;
    }

    // Whether the text's first block is still to come, no piece of its first line taken.
    bool AtTextStart() const { return m_bTextStart; }

    void Rewrite(std::string_view block) {
        m_bTextStart = false;
        if (m_Streamed.active) {  // the block starts with the rest of a line given in pieces
            block.remove_prefix(EndStreamed(block));
            if (block.empty()) return;
        }
        // What Look learnt holds for this block's first line, and for no later block.
        const LongLine known = std::exchange(m_Next, LongLine{});
        m_nNextCr = kUnknown;
        m_nNoLf = known.noLf;
        m_nNoCr = known.noCr;
        if (m_Rules.empty()) {
            m_Out.WriteLines(block);
            return;
        }
        m_Patterns.Watch('\r');
        m_Patterns.Reset();
        m_Patterns.AssumeClean(known.noCr);
        std::size_t written = 0;  // the block before it has been written
        std::size_t scan = 0;     // a line start; no line before it is left to test
        for (;;) {
            const std::size_t from = std::max(scan, known.noHit);
            // With the automaton, FirstHit finds the line's lowest rule itself.
            PatternSet::Walk walk;
            const PatternSet::Hit hit = m_Patterns.ByAutomaton()
                                            ? m_Patterns.NextStart(block, from, walk)
                                            : m_Patterns.Next(block, from);
            if (hit.at == kNone) break;
            const auto [lineStart, lf] = LineAround(block, scan, hit.at);
            const std::size_t next = lf == kNone ? block.size() : lf + 1;
            const std::string_view line = LineAt(block, lineStart, lf);
            const std::size_t lineEnd = lineStart + line.size();
            const std::size_t first = m_bFromHits ? FirstHit(block, hit, lineEnd, walk) : kUnknown;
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

    // A long line is searched for PATTERNs while it is read, CRs and LFs watched in the same pass:
    // a piece at a time, so that the scan runs little past the line's end, until the end, a hit
    // or a CR that does not end the line. The rewrite of the block then starts where this ended.
    std::size_t Look(std::string_view line, std::size_t noLf) override {
        // Not a line in pieces, nor the text's first, whose byte-order mark has yet to go.
        if (m_Streamed.active || m_bTextStart) return noLf;
        LongLine& k = m_Next;
        if (!k.started) k = {.looking = !m_Rules.empty() && m_Patterns.CanWatch(), .started = true};
        k.noLf = std::max(k.noLf, noLf);
        if (k.looking) m_Patterns.Watch('\r', '\n');
        while (k.looking) {
            const std::size_t step =
                std::clamp(line.size() / 16, 4 * m_nLongest + 256, kMaxLookStep);
            const std::size_t end = std::min(line.size(), k.noHit + step);
            if (end - k.noHit < 2 * m_nLongest) break;  // too little to scan until more is read
            LookAt(line.substr(0, end), k);
        }
        return k.noLf;
    }

    std::size_t PieceSize(std::string_view line) const override {
        if (m_nStreamedPiece == 0 || !m_bTextStart) return m_nStreamedPiece;
        // The text's first line: not one of UTF-16 text, rewritten in its own code units, and
        // long enough to tell, and to tell a UTF-8 byte-order mark from a text of no more.
        ByteOrder order;
        if (line.size() <= kUtf8Mark.size() || Utf16ByteOrder(line, order)) return 0;
        return std::max(m_nStreamedPiece, kUtf8Mark.size() + 1);
    }

    void TakePiece(std::string_view piece) override {
        Streamed& s = m_Streamed;
        if (std::exchange(m_bTextStart, false) && piece.starts_with(kUtf8Mark)) {
            m_Out.WriteHostText(kUtf8Mark);  // which stays, and is no part of the line
            piece.remove_prefix(kUtf8Mark.size());
        }
        if (!s.active) s = {.active = true, .start = m_Out.Position(), .rule = kNone, .last = {}};
        m_Next = {};  // what Look learnt is of the line as held
        Search(piece);
        if (s.rule == kNone) m_Out.WriteHostText(piece);  // no CR LF in it, nor an LF
    }

    // At the end of the text: a line given in pieces that had no line end ends there.
    void EndOfText() {
        if (m_Streamed.active) EndStreamed({});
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
            m_nNextCr = block.find('\r', std::max(from, m_nNoCr));
        m_Out.WriteLines(block.substr(from, to - from), m_nNextCr >= to);
    }

    // The start and the line end (LF, or kNone) of the line that holds the hit, given that
    // scan starts a line. A hit close to scan (hits on line after line) is likely in the line
    // at scan, whose end one search forward finds; else the start is searched back from it.
    // The searches skip the block's start that is known to hold no LF.
    std::pair<std::size_t, std::size_t> LineAround(std::string_view block, std::size_t scan,
                                                   std::size_t hit) const {
        std::size_t start = scan;
        if (hit - scan < kNear) {
            const std::size_t lf = FindLineEnd(block, std::max(scan, m_nNoLf));
            if (lf >= hit) return {scan, lf};
            start = lf + 1;
        }
        const std::size_t lf = FindLastByte(block.substr(0, hit), '\n', std::max(start, m_nNoLf));
        return {lf == kNone ? start : lf + 1, FindLineEnd(block, std::max(hit, m_nNoLf))};
    }
    static constexpr std::size_t kNear = 128;

    // The first rule that matches the line, found from the hits in it, where the search is
    // byte-wise: the set finds the earliest place where a PATTERN starts and the lowest rule
    // starting there, so the lowest rule of all the line's hits is the first rule that matches,
    // and no rule is tested on the line again. A hit that runs past the line's end (a PATTERN
    // ending in CR, on the CR of a CR LF line end) may hide another rule at its place: kUnknown
    // then sends the line to the test of each rule. walk: NextStart's, for LowestAfter.
    std::size_t FirstHit(std::string_view block, PatternSet::Hit hit, std::size_t lineEnd,
                         const PatternSet::Walk& walk) {
        // Many PATTERNs may overlap at every place of a line: the automaton takes it in one pass.
        if (m_Patterns.ByAutomaton()) return LowestAfter(block, hit, lineEnd, walk);
        std::size_t first = kNone;
        for (; hit.at != kNone && hit.at < lineEnd; hit = m_Patterns.Next(block, hit.at + 1)) {
            if (hit.at + m_Rules[hit.id].Pattern().size() > lineEnd) return kUnknown;
            if (hit.id < first) first = hit.id;
            if (first == 0) break;
        }
        return first;
    }

    // With the automaton: the lowest rule in text[hit.at, to) from NextStart's hit, which names
    // the lowest rule at its place, so that the place is not walked again. Unless its PATTERN
    // runs past `to` (or its end is not known): it may hide a rule there that lies within.
    std::size_t LowestAfter(std::string_view text, PatternSet::Hit hit, std::size_t to,
                            const PatternSet::Walk& walk) const {
        if (walk.end == 0 || walk.end > to) return m_Patterns.LowestIn(text, hit.at, to);
        if (hit.id == 0) return 0;  // no rule comes before it
        return std::min(hit.id, m_Patterns.LowestIn(text, hit.at + 1, to, walk.nodes));
    }

    // The first rule below `below` that matches the line, each tested in turn, or kNone.
    std::size_t FirstMatch(std::string_view line, std::size_t below = kNone) const {
        for (std::size_t i = 0; i < std::min(below, m_Rules.size()); ++i)
            if (m_Rules[i].Matches(line)) return i;
        return kNone;
    }

    // What Look has learnt of the line it looks at: offsets from the line's start.
    struct LongLine {
        std::size_t noHit = 0;  // no PATTERN starts before it
        std::size_t noCr = 0;   // [0, noCr) holds no CR
        std::size_t noLf = 0;   // [0, noLf) holds no LF; the line's LF where it was found
        bool looking = false;   // the next call of Look goes on scanning
        bool started = false;   // Look has been called for this line
    };

    // The most of a long line that one step of Look scans past where no PATTERN starts, so that
    // the scan runs little past the line's end. Not a streamed piece (kStreamedPiece), which is
    // what a line's bytes go out in once it is that long.
    static constexpr std::size_t kMaxLookStep = std::size_t{64} << 10;

    // A line given in pieces (TakePiece) while it lasts.
    struct Streamed {
        bool active = false;
        std::uint64_t start = 0;   // where it starts in the output
        std::size_t rule = kNone;  // the first rule found in it so far
        std::string last;          // its last m_nLongest - 1 bytes (all, while it is shorter)
    };

    // Searches the next bytes of a line in pieces, the ends of PATTERNs that start in the bytes
    // before them included. The first rule found takes back what went out of the line.
    void Search(std::string_view text) {
        Streamed& s = m_Streamed;
        if (m_Rules.empty()) return;
        const std::size_t keep = m_nLongest - 1;
        std::string across = s.last;
        across.append(text.substr(0, keep));
        const std::size_t rule = std::min(FirstIn(across, s.rule), FirstIn(text, s.rule));
        if (rule < s.rule) {
            if (s.rule == kNone) m_Out.Rewind(s.start);
            s.rule = rule;
        }
        if (text.size() >= keep)
            s.last.assign(text.substr(text.size() - keep));
        else
            s.last = across.substr(across.size() - std::min(across.size(), keep));
    }

    // The lowest rule below `below` whose PATTERN occurs in text, bytes of one line (its line end
    // not among them), or kNone.
    std::size_t FirstIn(std::string_view text, std::size_t below) {
        if (below == 0 || text.empty()) return kNone;
        if (!m_bFromHits) return FirstMatch(text, below);
        m_Patterns.Reset();
        std::size_t first = kNone;
        if (m_Patterns.ByAutomaton()) {
            PatternSet::Walk walk;
            if (const PatternSet::Hit hit = m_Patterns.NextStart(text, 0, walk); hit.at != kNone)
                first = LowestAfter(text, hit, text.size(), walk);
        } else {
            for (PatternSet::Hit hit = m_Patterns.Next(text, 0); hit.at != kNone && first != 0;
                 hit = m_Patterns.Next(text, hit.at + 1))
                first = std::min(first, hit.id);
        }
        return first < below ? first : kNone;
    }

    // The rest of a line given in pieces, the block's first line: the first rule found in the
    // line takes its place, or the rest follows the pieces. Returns where the next line starts.
    std::size_t EndStreamed(std::string_view block) {
        const std::size_t lf = FindLineEnd(block);
        const std::size_t next = lf == kNone ? block.size() : lf + 1;
        Search(LineAt(block, 0, lf));
        const std::size_t rule = m_Streamed.rule;
        m_Streamed = {};
        if (rule != kNone)
            m_Out.WriteHostText(m_Lines[rule]);
        else if (next == 0)
            m_Out.WriteHostText(TextWriter::HostLine({}));  // the text ended after a piece
        else
            m_Out.WriteLines(block.substr(0, next));
        return next;
    }

    // One piece of a long line: text is the line up to the piece's end, k.noHit its start.
    void LookAt(std::string_view text, LongLine& k) {
        const std::size_t from = k.noHit, end = text.size();
        m_Patterns.Reset();
        const std::size_t hit = m_Patterns.Next(text, from).at;  // kNone: none
        // The first CR or LF (end: neither), which the scan saw from about its place on.
        const std::size_t seen = std::max(m_Patterns.CleanEnd(from), from);
        const std::size_t lf = std::min(FindLineEnd(text, seen), end);
        const std::size_t w = std::min(text.substr(0, lf).find('\r', seen), lf);
        k.noCr = w;
        if (w < end && (text[w] == '\n' || (w + 1 < end && text[w + 1] == '\n'))) {
            // The line's end, LF or CR LF: every hit in the line has been seen.
            k.noLf = text[w] == '\n' ? w : w + 1;
            k.noHit = std::min(hit, k.noLf);
            k.looking = false;
            return;
        }
        // A hit of a longer PATTERN may start near the end and run past it.
        k.noHit = std::min(hit, end + 1 - m_nLongest);
        k.noLf = std::max(k.noLf, w < end ? w + 1 : end);
        k.looking = hit == kNone && w == end;
    }

    TextWriter& m_Out;
    const CRuleList& m_Rules;
    std::size_t m_nLongest = 0;  // the longest PATTERN
    LongLine m_Next;             // of the next block's first line
    std::size_t m_nNoLf = 0;     // the block's [0, m_nNoLf) holds no LF
    std::size_t m_nNoCr = 0;     // nor [0, m_nNoCr) a CR
    static std::string HostLineOf(const CRule& rule) { return TextWriter::HostLine(rule.Expand()); }
    RuleLines<decltype(&HostLineOf)> m_Lines;  // each rule's expanded LINE, the host's line end
    const bool m_bFromHits = SearchIsBytewise() && g_RuleLookup == RuleLookup::kFromHits;
    std::size_t m_nNextCr = kUnknown;  // the block's first CR from the last Copy on, or kNone
    PatternSet m_Patterns;
    std::size_t m_nStreamedPiece = 0;  // lines from this long go in pieces; 0: never
    bool m_bTextStart = true;          // nothing of the text seen yet
    Streamed m_Streamed;
};

}  // namespace

void UseRuleLookup(RuleLookup lookup) {
    g_RuleLookup = lookup;
}

namespace {

// UTF-16 text, known by its byte-order mark, is rewritten in its own code units.
void RewriteUtf16(ByteOrder order, std::string_view block, const NextBlock& nextBlock,
                  TextWriter& out) {
    Utf16Rewriter rewriter(g_Rules, order, out);
    do rewriter.Rewrite(block);
    while (nextBlock(block, nullptr));
    rewriter.Finish();
}

}  // namespace

void RewriteBlocks(const NextBlock& nextBlock, TextWriter& out, std::size_t streamedPiece) {
    BlockRewriter rewriter(g_Rules, out, streamedPiece);
    std::string_view block;
    if (nextBlock(block, &rewriter)) {
        ByteOrder order;
        // A first line given in pieces (its mark seen to then) starts no UTF-16 text.
        if (rewriter.AtTextStart() && Utf16ByteOrder(block, order)) {
            RewriteUtf16(order, block, nextBlock, out);
            out.Finish();
            return;
        }
        // A UTF-8 byte-order mark stays where it is, whether or not the first line is replaced.
        if (rewriter.AtTextStart() && block.substr(0, kUtf8Mark.size()) == kUtf8Mark &&
            block.size() > kUtf8Mark.size()) {
            out.WriteHostText(kUtf8Mark);
            block.remove_prefix(kUtf8Mark.size());
        }
        do rewriter.Rewrite(block);
        while (nextBlock(block, &rewriter));
    }
    rewriter.EndOfText();
    out.Finish();
}

}  // namespace tagsmith
