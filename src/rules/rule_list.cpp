#include "rules/rule_list.h"

#include <string>

#include "platform/file_error.h"
#include "platform/host.h"
#include "state/run_state.h"
#include "text/line_end.h"
#include "text/text_file.h"
#include "unicode/utf16.h"

namespace tagsmith {

CRuleList g_Rules;  // declared with the rest of the run state

namespace {

// Takes the rules file's lines, in order: empty lines and comments go, the first other line
// names the build-number file, every later one is a rule.
class RulesLines {
  public:
    // Whole lines, each ending with LF but a file's last one: one CR before the LF belongs to
    // the line end.
    void Take(std::string_view lines) {
        while (!lines.empty()) {
            const std::size_t lf = lines.find('\n');
            const std::string_view line = lines.substr(0, lf);
            lines.remove_prefix(lf == std::string_view::npos ? lines.size() : lf + 1);
            Line(lf == std::string_view::npos ? line : BeforeLineEnd(line));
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
        auto rule = std::make_unique<CRule>(line);
        if (rule->IsValid()) g_Rules.AddTail(std::move(rule));
    }

    std::size_t m_nNumber = 0;
};

}  // namespace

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
