/*
 * Works on UTF-16 lines as bytes, without decoding them: patterns, replacements and line ends are
 * encoded in the text's byte order instead. Rewrite gathers pieces in m_Pending and passes each
 * ended line to Line, which writes a rule's text or the line itself. Finish comes once, after the
 * last piece, for what no line end closed.
 */
#include "rewrite/utf16_rewriter.h"

#include <algorithm>

#include "platform/host.h"
#include "platform/os.h"
#include "text/line_end.h"

namespace tagsmith {

Utf16Rewriter::Utf16Rewriter(const CRuleList& rules, ByteOrder order, TextWriter& out)
    : m_Out(out), m_Order(order), m_Lines(rules, EncodeLine{this}) {
    // EncodeLine reads m_LineEnd, a member constructed after m_Lines, so no line may be expanded
    // before this body has set it.
    std::u16string lineEnd;
    for (const char c : std::string_view(os::kLineEnd)) lineEnd += static_cast<char16_t>(c);
    m_LineEnd = Encode(lineEnd);
    m_Cr = Encode(u"\r");
    m_Lf = Encode(u"\n");
    for (const auto& rule : rules)
        m_Patterns.push_back(Encode(host::Utf16FromText(rule->Pattern())));
}

std::string Utf16Rewriter::EncodeLine::operator()(const CRule& rule) const {
    return rewriter->Encode(host::Utf16FromText(rule.Expand())) + rewriter->m_LineEnd;
}

std::string Utf16Rewriter::Encode(std::u16string_view text) const {
    return Utf16Bytes(text, m_Order);
}

// Whether the line holds the pattern at a code unit's start: a byte search alone would also
// find it across two code units.
bool Utf16Rewriter::Contains(std::string_view line, const std::string& pattern) const {
    // In little-endian order, U+4100 U+4200 is 00 41 00 42: "A" (41 00) is found at 1, an odd
    // place, and the search goes on.
    for (std::size_t at = line.find(pattern); at != std::string_view::npos;
         at = line.find(pattern, at + 1))
        if (at % 2 == 0) return true;
    return false;
}

void Utf16Rewriter::Line(std::string_view line, bool lineEnd) {
    if (lineEnd) line = BeforeLineEnd(line, m_Cr);
    for (std::size_t i = 0; i < m_Patterns.size(); ++i) {
        if (Contains(line, m_Patterns[i])) {
            // m_Lines[i] belongs to the same rule as m_Patterns[i] and already carries its line
            // end.
            m_Out.WriteHostText(m_Lines[i]);
            return;
        }
    }
    m_Out.WriteHostText(line);
    m_Out.WriteHostText(m_LineEnd);
}

void Utf16Rewriter::Rewrite(std::string_view piece) {
    m_Pending.append(piece);
    std::size_t start = 0;
    if (!m_bMarkWritten) {  // the mark stays, and is not part of the first line
        if (m_Pending.size() < 2) return;
        m_Out.WriteHostText(m_Pending.substr(0, 2));
        m_bMarkWritten = true;
        start = 2;
    }
    std::size_t done = start;
    // Resumes where the last call stopped, so a long line in small pieces is not scanned again.
    // With 5 bytes after the mark, the scan stops at 6, and m_nScanned becomes 4 once the mark is
    // erased.
    std::size_t at = std::max(start, m_nScanned);
    for (; at + 1 < m_Pending.size(); at += 2) {
        if (m_Pending[at] != m_Lf[0] || m_Pending[at + 1] != m_Lf[1]) continue;
        Line(std::string_view(m_Pending).substr(done, at - done), true);
        done = at + 2;
    }
    // Erased only here, since Line is given views into m_Pending.
    m_Pending.erase(0, done);
    m_nScanned = at - done;
}

void Utf16Rewriter::Finish() {
    if (!m_bMarkWritten) {  // less than a mark: it goes as it came
        m_Out.WriteHostText(m_Pending);
        return;
    }
    // Of 5 bytes left, 4 form the last line and the fifth follows its line end.
    const std::size_t units = m_Pending.size() / 2 * 2;
    if (units > 0) Line(std::string_view(m_Pending).substr(0, units), false);
    m_Out.WriteHostText(std::string_view(m_Pending).substr(units));
    m_Pending.clear();
}

}  // namespace tagsmith
