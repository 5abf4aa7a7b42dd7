#pragma once

// What the fuzz targets share: the rules an input's head names, and scratch files for targets
// whose code under test reads files by path.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"
#include "rules/rule.h"
#include "rules/rule_list.h"
#include "state/run_state.h"

// Up to three PATTERNs from the head of an input, separated by 0xFF, become rules of g_Rules
// (LINE "#" and the rule's place); the model's copy of them.
inline std::vector<tagsmith::model::Rule> RulesFrom(std::string_view head) {
    std::vector<std::string> patterns;
    for (std::size_t pos = 0; patterns.size() < 3 && pos <= head.size();) {
        const std::size_t sep = std::min(head.find('\xFF', pos), head.size());
        if (sep > pos) patterns.emplace_back(head.substr(pos, sep - pos));
        pos = sep + 1;
    }
    for (std::size_t r = 0; r < patterns.size(); ++r) {
        auto rule = std::make_unique<tagsmith::CRule>(patterns[r] + "->:#" + std::to_string(r));
        if (rule->IsValid() && rule->Pattern() == patterns[r])
            tagsmith::g_Rules.AddTail(std::move(rule));
    }
    std::vector<tagsmith::model::Rule> rules;
    for (const auto& rule : tagsmith::g_Rules)
        rules.push_back({std::string(rule->Pattern()), std::string(rule->Line())});
    return rules;
}

// The scratch files made so far, removed when the fuzzer ends (a crash leaves them, with its
// input).
inline std::vector<std::string>& ScratchFiles() {
    static std::vector<std::string> files;
    return files;
}

inline void RemoveScratchFiles() {
    for (const std::string& path : ScratchFiles()) std::remove(path.c_str());
}

inline std::string ScratchPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/tagsmith-fuzz-" + name + "-" +
                       std::to_string(::getpid());
    auto& files = ScratchFiles();
    if (std::find(files.begin(), files.end(), path) == files.end()) {
        if (files.empty()) std::atexit(RemoveScratchFiles);
        files.push_back(path);
    }
    return path;
}

inline void WriteScratch(const std::string& path, std::string_view content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (std::fwrite(content.data(), 1, content.size(), f) != content.size()) std::abort();
    if (std::fclose(f) != 0) std::abort();
}

inline std::string ReadScratch(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) std::abort();
    std::string s;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
}
