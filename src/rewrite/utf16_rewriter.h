#pragma once

// The rewrite of UTF-16 text, as Visual Studio saves resource scripts: the text starts with a
// byte-order mark, lines end with the code unit U+000A (with one U+000D before it belonging to
// the line end), and PATTERN and LINE are taken from the rules file's encoding into UTF-16.

#include <string>
#include <string_view>
#include <vector>

#include "rewrite/rule_lines.h"
#include "rules/rule_list.h"
#include "text/text_file.h"
#include "unicode/utf16.h"

namespace tagsmith {

// Rewrites the text given in pieces of any size (the mark first): each line that holds a rule's
// PATTERN becomes the first such rule's expanded LINE; every line, the last included, ends with
// the host's line end in UTF-16; everything else, the mark included, goes out as it came. A last
// byte that makes no code unit is kept at the very end.
class Utf16Rewriter {
  public:
    Utf16Rewriter(const CRuleList& rules, ByteOrder order, TextWriter& out);
    void Rewrite(std::string_view piece);
    void Finish();

  private:
    std::string Encode(std::u16string_view text) const;
    bool Contains(std::string_view line, const std::string& pattern) const;
    void Line(std::string_view line, bool lineEnd);

    TextWriter& m_Out;
    ByteOrder m_Order;
    std::vector<std::string> m_Patterns;  // each rule's PATTERN, encoded
    // Each rule's expanded LINE and line end, encoded.
    struct EncodeLine {
        const Utf16Rewriter* rewriter;
        std::string operator()(const CRule& rule) const;
    };
    RuleLines<EncodeLine> m_Lines;
    std::string m_LineEnd;       // the host's line end, encoded
    std::string m_Cr, m_Lf;      // U+000D and U+000A, encoded
    std::string m_Pending;       // the bytes of a line not yet ended
    std::size_t m_nScanned = 0;  // of them, the code units seen to hold no line end
    bool m_bMarkWritten = false;
};

}  // namespace tagsmith
