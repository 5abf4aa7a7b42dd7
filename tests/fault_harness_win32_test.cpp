// The fault harness's scenario that Windows has: an output that another program holds open,
// sharing reading and writing but not its deletion (a log viewer, a sync client), so that its
// name cannot be replaced and it is written in place.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "fault_harness.h"
#include "unicode/wtf8.h"

namespace tagsmith::harness {

const bool kEndRequestsAreSignals = false;
const bool kHeldFileInPlace = true;

namespace {

struct HeldOpen {
    explicit HeldOpen(HANDLE handle) : h(handle) {}
    ~HeldOpen() { ::CloseHandle(h); }
    HANDLE h;
};

}  // namespace

std::vector<Scenario> HostScenarios() {
    const std::map<std::string, std::string> files = {
        {"rules.txt", "version.txt\nBuild:->:Build: {BuildNr}\n"},
        {"version.txt", "41\r\n"},
        {"in.txt", "first\nBuild: 0\nthird\n"},
        {"out.txt", std::string(200, 'o') + "\r\n"}};
    const auto held = [](const test::TempDir& dir) -> std::shared_ptr<void> {
        const auto wide = Wtf8ToUtf16(dir / "out.txt");
        const std::wstring w(wide->begin(), wide->end());
        const HANDLE h = ::CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_shared<HeldOpen>(h);
    };
    return {{"in place (held open by another program)", files, "out.txt", held, true}};
}

}  // namespace tagsmith::harness
