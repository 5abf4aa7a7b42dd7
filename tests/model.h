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

struct RulesFile {
    std::string buildNumberFile;
    std::vector<Rule> rules;  // the valid ones, in order
};

// A rules file: empty lines and '#' lines skipped, the first other line the build-number file,
// every later one a rule, kept when both its PATTERN and its LINE are non-empty.
inline RulesFile ReadRules(std::string_view text) {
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

// LINE with each "{BuildNr}", left to right, replaced by the number.
inline std::string Expand(std::string line, const std::string& number) {
    for (std::size_t at = 0; (at = line.find("{BuildNr}", at)) != std::string::npos;
         at += number.size())
        line.replace(at, 9, number);
    return line;
}

// The rewrite: each line that holds a rule's PATTERN becomes the expanded LINE of the first such
// rule; every line, the last included, ends with lineEnd.
inline std::string Rewrite(std::string_view input, const std::vector<Rule>& rules,
                           const std::string& number, std::string_view lineEnd = "\n") {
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

}  // namespace tagsmith::model
