#pragma once

// A scratch file for targets whose code under test reads files by path.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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
