#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "platform/host.h"
#include "platform/wtf8.h"

#if defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
// A C header (glibc 2.33 and later, on x86), whose _Bool C++ spells bool.
#define _Bool bool  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#include <sys/platform/x86.h>
#undef _Bool
#define TAGSMITH_GLIBC_CPU_FEATURES 1
#endif

namespace tagsmith::host {

// A closed pipe or a
// file-size limit would end the run by a signal, silently; ignored, they make the write fail
// with its reason, which the run reports like any other.
// A standard stream the caller closed is given /dev/null, close-on-exec so that it never passes
// for one the caller gave: else the next file the tool opened would take its number, and the
// usage text or a message would land in it.
void Start() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // One poll asks after all three: a closed one comes back POLLNVAL.
    pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    int ready;
    do {
        ready = ::poll(standard, 3, 0);
    } while (ready < 0 && errno == EINTR);
    for (int fd = 0; fd <= 2; ++fd) {
        if (ready >= 0 && !(standard[fd].revents & POLLNVAL)) continue;
        if (ready < 0 && ::fcntl(fd, F_GETFD) >= 0) continue;
        const int got = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (got >= 0 && got != fd) ::close(got);  // a lower one was free: it is taken by now
    }
}

std::optional<CpuFeatures> CpuFeaturesFound() {
#if defined(TAGSMITH_GLIBC_CPU_FEATURES)
    // Active: the CPU has it and the system saves its registers (AVX2: XCR0), as glibc's own
    // string functions take it; its tunables may turn one off, never on.
    return CpuFeatures{CPU_FEATURE_ACTIVE(SSE2), CPU_FEATURE_ACTIVE(SSSE3),
                       CPU_FEATURE_ACTIVE(AVX2)};
#else
    return std::nullopt;
#endif
}

// Text is searched byte-wise: exact for single-byte code pages and UTF-8.
const std::array<bool, 256>* LeadBytes() {
    return nullptr;
}

void PrintError(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

std::string PathFromText(std::string_view text) {
    return std::string(text);
}

std::optional<std::string> TextFromUtf16(std::u16string_view text) {
    return Utf16ToWtf8(text);
}

std::string TextForMessage(std::string_view text) {
    return std::string(text);
}

std::u16string Utf16FromText(std::string_view text) {
    return Utf8ToUtf16Replacing(text);
}

}  // namespace tagsmith::host
