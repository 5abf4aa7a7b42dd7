#include <csignal>
#include <cstdio>

#include "platform/host.h"

namespace tagsmith::host {

// Text is searched byte-wise: exact for single-byte code pages and UTF-8. A closed pipe or a
// file-size limit would end the run by a signal, silently; ignored, they make the write fail
// with its reason, which the run reports like any other.
void Start() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void PrintError(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

std::string PathFromText(std::string_view text) {
    return std::string(text);
}

}  // namespace tagsmith::host
