#include "rules/rule_list.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "platform/file_error.h"
#include "platform/host.h"
#include "search/search.h"
#include "state/run_state.h"
#include "text/line_end.h"
#include "text/text_file.h"
#include "unicode/utf16.h"

namespace tagsmith {

CRuleList g_Rules;  // declared with the rest of the run state

namespace {

// The LFs in text, by the vectorised search for them.
std::size_t LineEnds(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t lf = FindLineEnd(text); lf != std::string_view::npos;
         lf = FindLineEnd(text, lf + 1))
        ++n;
    return n;
}

// Takes the rules file's lines, in order: empty lines and comments go, the first other line
// names the build-number file, every later one is a rule.
class RulesLines {
  public:
    // Whole lines, each ending with LF but a file's last one: one CR before the LF belongs to
    // the line end.
    void Take(std::string_view lines) {
        g_Rules.Expect(LineEnds(lines));
        while (!lines.empty()) {
            const std::size_t lf = lines.find('\n');
            const std::string_view line = LineAt(lines, 0, lf);
            lines.remove_prefix(lf == std::string_view::npos ? lines.size() : lf + 1);
            Line(line);
        }
    }

  private:
    void Line(std::string_view line) {
        g_nRulesFileLines = ++m_nNumber;
        if (line.empty() || line[0] == '#') return;
        if (g_strBuildNumberFile.empty()) {
            g_strBuildNumberFile.assign(line);
            g_nBuildNumberFileLine = m_nNumber;  // for a message that names the line
            return;
        }
        g_Rules.AddLine(line);
    }

    std::size_t m_nNumber = 0;
};

// The rule list's blocks double from the first, so that a few rules take a small one that the
// heap has at hand (no system call more than one rule on its own takes), up to the largest,
// of which a big rules file needs few.
constexpr std::size_t kFirstRuleBlock = std::size_t{1} << 10;
constexpr std::size_t kRuleBlock = std::size_t{64} << 10;

}  // namespace

CRuleList& CRuleList::operator=(CRuleList&& other) noexcept {
    if (this == &other) return *this;
    RemoveAll();  // its rules before the blocks they lie in
    m_Rules = std::move(other.m_Rules);
    m_Blocks = std::move(other.m_Blocks);
    m_pFree = std::exchange(other.m_pFree, nullptr);
    m_nFree = std::exchange(other.m_nFree, 0);
    other.RemoveAll();
    return *this;
}

void CRuleList::AddLine(std::string_view strRuleLine) {
    const CRule::Parts parts = CRule::Split(strRuleLine);
    if (parts.pattern.empty() || parts.line.empty()) return;
    const std::size_t bytes = parts.pattern.size() + parts.line.size();
    char* at = Take(sizeof(CRule) + bytes);
    char* text = at + sizeof(CRule);
    std::copy(parts.pattern.begin(), parts.pattern.end(), text);
    std::copy(parts.line.begin(), parts.line.end(), text + parts.pattern.size());
    CRule* rule = new (at) CRule(CRule::Parts{{text, parts.pattern.size()},
                                              {text + parts.pattern.size(), parts.line.size()}});
    m_Rules.emplace_back(rule, Deleter{.inBlock = true});
}

void CRuleList::Expect(std::size_t n) {
    if (m_Rules.capacity() - m_Rules.size() < n)
        m_Rules.reserve(std::max(m_Rules.size() + n, 2 * m_Rules.capacity()));
}

void CRuleList::RemoveAll() {
    m_Rules.clear();
    m_Blocks.clear();
    m_pFree = nullptr;
    m_nFree = 0;
}

char* CRuleList::Take(std::size_t n) {
    constexpr std::size_t kAlign = alignof(CRule);
    n = (n + kAlign - 1) / kAlign * kAlign;  // the next one starts aligned
    if (n > m_nFree) {
        const std::size_t size = std::max(
            n, std::min(kRuleBlock, kFirstRuleBlock << std::min<std::size_t>(m_Blocks.size(), 8)));
        m_pFree = m_Blocks.emplace_back(new char[size]).get();
        m_nFree = size;
    }
    char* at = m_pFree;
    m_pFree += n;
    m_nFree -= n;
    return at;
}

void ReadRules(std::string_view strRulesFile) {
    TextReader file(strRulesFile, "rules file");
    RulesLines rules;
    g_nRulesFileLines = 0;
    std::string_view block;
    if (!file.ReadBlock(block)) return;
    ByteOrder order;
    if (!Utf16ByteOrder(block, order)) {
        // Visual Studio's "UTF-8 with signature": the mark is no part of the first line to
        // whoever wrote it, and would make the path or the first comment another name.
        if (block.substr(0, 3) == "\xEF\xBB\xBF") block.remove_prefix(3);
        do rules.Take(block);
        while (file.ReadBlock(block));
        return;
    }
    // Notepad's "Unicode": read whole, and taken into the encoding rules files have here.
    std::string bytes(block);
    while (file.ReadBlock(block)) bytes.append(block);
    const auto text = host::TextFromUtf16(Utf16Units(bytes, order).substr(1));
    if (!text)
        throw FileError("read", "rules file", strRulesFile,
                        "it is UTF-16 text with characters that the ANSI code page has none for; "
                        "save it in the ANSI code page");
    rules.Take(*text);
}

void FreeRules() {
    g_Rules.RemoveAll();
}

}  // namespace tagsmith
