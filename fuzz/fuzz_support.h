#pragma once

// A scratch file for targets whose code under test reads files by path.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

inline std::string ScratchPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/tagsmith-fuzz-" + name + "-" +
           std::to_string(::getpid());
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
