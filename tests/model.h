#pragma once

// The reference model of the tool's text handling, written for clarity alone: a rules file read
// line by line, and the rewrite done line by line with std::string. The unit tests, the fuzz
// targets and the end-to-end tests check the real code against it; it uses none of that code.

#include <string>
#include <string_view>
#include <vector>

namespace tagsmith::model {

struct Rule {
    std::string pattern, line;
};

// The lines of a text: LF ends a line and one CR right before it belongs to the line end; a last
// line without a line end is still a line, and a line end at the very end starts no other.
inline std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t lf = text.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string line(text.substr(pos, end - pos));
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

// A rule line: PATTERN before the first "->:", LINE after it; without one, no LINE.
inline Rule SplitRule(const std::string& ruleLine) {
    const std::size_t arrow = ruleLine.find("->:");
    if (arrow == std::string::npos) {
        const std::size_t dash = ruleLine.rfind('-');
        return {dash == std::string::npos ? "" : ruleLine.substr(0, dash + 1), ""};
    }
    return {ruleLine.substr(0, arrow), ruleLine.substr(arrow + 3)};
}

// UTF-16 code units in WTF-8: a surrogate pair as one character, a lone surrogate as itself.
inline std::string Wtf8Of(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// The code units of UTF-16 bytes after their byte-order mark; a last odd byte is no unit.
inline std::u16string UnitsAfterMark(std::string_view input) {
    const bool little = input[0] == '\xFF';
    std::u16string text;
    for (std::size_t i = 2; i + 1 < input.size(); i += 2) {
        const auto first = static_cast<unsigned char>(input[i]);
        const auto second = static_cast<unsigned char>(input[i + 1]);
        text += static_cast<char16_t>(little ? second << 8 | first : first << 8 | second);
    }
    return text;
}

inline bool StartsWithUtf16Mark(std::string_view text) {
    return text.size() >= 2 && (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF");
}

struct RulesFile {
    std::string buildNumberFile;
    std::vector<Rule> rules;  // the valid ones, in order
};

// A rules file: empty lines and '#' lines skipped, the first other line the build-number file,
// every later one a rule, kept when both its PATTERN and its LINE are non-empty. A UTF-16 rules
// file (by its byte-order mark) is read as its text in UTF-8, as POSIX hosts take it; a UTF-8
// byte-order mark at its start is no part of the first line.
inline RulesFile ReadRulesText(std::string_view text) {
    RulesFile file;
    bool first = true;
    for (const std::string& line : Lines(text)) {
        if (line.empty() || line[0] == '#') continue;
        if (first) {
            file.buildNumberFile = line;
            first = false;
            continue;
        }
        Rule rule = SplitRule(line);
        if (!rule.pattern.empty() && !rule.line.empty()) file.rules.push_back(rule);
    }
    return file;
}

inline RulesFile ReadRules(std::string_view text) {
    if (StartsWithUtf16Mark(text)) return ReadRulesText(Wtf8Of(UnitsAfterMark(text)));
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return ReadRulesText(text);
}

// LINE with each "{BuildNr}", left to right, replaced by the number.
inline std::string Expand(std::string line, const std::string& number) {
    for (std::size_t at = 0; (at = line.find("{BuildNr}", at)) != std::string::npos;
         at += number.size())
        line.replace(at, 9, number);
    return line;
}

// UTF-8 (as WTF-8, where a surrogate may stand alone) in UTF-16 code units; a byte that starts no
// well-formed sequence becomes U+FFFD.
inline std::u16string Utf16Of(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
        const auto cont = [&](std::size_t k) {
            return i + k < text.size() && (b(k) & 0xC0) == 0x80;
        };
        std::size_t n = 0;
        char32_t cp = 0;
        if (b(0) < 0x80) {
            n = 1, cp = b(0);
        } else if (b(0) >= 0xC2 && b(0) <= 0xDF && cont(1)) {
            n = 2, cp = (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
        } else if (b(0) >= 0xE0 && b(0) <= 0xEF && cont(1) && cont(2) &&
                   (b(0) != 0xE0 || b(1) >= 0xA0)) {
            n = 3, cp = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        } else if (b(0) >= 0xF0 && b(0) <= 0xF4 && cont(1) && cont(2) && cont(3) &&
                   (b(0) != 0xF0 || b(1) >= 0x90) && (b(0) != 0xF4 || b(1) <= 0x8F)) {
            n = 4,
            cp = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
        }
        if (n == 0) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return out;
}

// The rewrite of UTF-16 text, after its byte-order mark (which stays): lines end with the code
// unit U+000A, one U+000D before it belonging to the line end; PATTERN and LINE are UTF-8, taken
// into UTF-16; every line ends with lineEnd in UTF-16; a last byte that makes no code unit stays
// at the very end.
inline std::string RewriteUtf16(std::string_view input, const std::vector<Rule>& rules,
                                const std::string& number, std::string_view lineEnd) {
    const bool little = input[0] == '\xFF';
    const std::u16string text = UnitsAfterMark(input);
    std::u16string out, end;
    for (const char c : lineEnd) end += static_cast<char16_t>(c);
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t lf = text.find(u'\n', pos);
        const std::size_t stop = lf == std::u16string::npos ? text.size() : lf;
        std::u16string line = text.substr(pos, stop - pos);
        if (lf != std::u16string::npos && !line.empty() && line.back() == u'\r') line.pop_back();
        for (const Rule& rule : rules) {
            if (line.find(Utf16Of(rule.pattern)) != std::u16string::npos) {
                line = Utf16Of(Expand(rule.line, number));
                break;
            }
        }
        out += line + end;
        pos = stop + 1;
    }
    std::string bytes(input.substr(0, 2));
    for (const char16_t unit : out) {
        const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
        bytes += little ? low : high;
        bytes += little ? high : low;
    }
    if (input.size() % 2) bytes += input.back();
    return bytes;
}

// The rewrite of bytes: each line that holds a rule's PATTERN becomes the expanded LINE of the
// first such rule; every line, the last included, ends with lineEnd.
inline std::string RewriteBytes(std::string_view input, const std::vector<Rule>& rules,
                                const std::string& number, std::string_view lineEnd) {
    std::string out;
    for (std::string line : Lines(input)) {
        for (const Rule& rule : rules) {
            if (line.find(rule.pattern) != std::string::npos) {
                line = Expand(rule.line, number);
                break;
            }
        }
        out += line;
        out += lineEnd;
    }
    return out;
}

// The rewrite as the tool does it: a text that starts with a UTF-16 byte-order mark is rewritten
// as UTF-16; a UTF-8 byte-order mark before more text stays at the start and is no part of the
// first line; any other text is rewritten as bytes.
inline std::string Rewrite(std::string_view input, const std::vector<Rule>& rules,
                           const std::string& number, std::string_view lineEnd = "\n") {
    if (StartsWithUtf16Mark(input)) return RewriteUtf16(input, rules, number, lineEnd);
    if (input.size() > 3 && input.substr(0, 3) == "\xEF\xBB\xBF")
        return "\xEF\xBB\xBF" + RewriteBytes(input.substr(3), rules, number, lineEnd);
    return RewriteBytes(input, rules, number, lineEnd);
}

}  // namespace tagsmith::model
