#include <cstdio>

#include "platform/host.h"

namespace tagsmith::host {

void Start() {}  // text is searched byte-wise: exact for single-byte code pages and UTF-8

void PrintError(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

std::string PathFromText(std::string_view text) {
    return std::string(text);
}

}  // namespace tagsmith::host
