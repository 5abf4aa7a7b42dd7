// The fault harness's scenario that Windows has: an output that another program holds open,
// sharing reading and writing but not its deletion (a log viewer, a sync client), so that its
// name cannot be replaced and it is written in place.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <filesystem>
#include <string>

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

// A path as the wide API takes it.
std::wstring Wide(const std::filesystem::path& file) {
    const auto wide = Wtf8ToUtf16(file.string());
    return std::wstring(wide->begin(), wide->end());
}

}  // namespace

std::string MetadataOf(const std::filesystem::path& file) {
    const DWORD attributes = ::GetFileAttributesW(Wide(file).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return "";
    return "attributes " + std::to_string(attributes);
}

std::string IdentityOf(const std::filesystem::path& file) {
    const HANDLE h =
        ::CreateFileW(Wide(file).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "";
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!known) return "";
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
           ":" + std::to_string(info.nFileIndexLow);
}

void Decorate(const std::filesystem::path& file) {
    // Attributes that a new file would not have unless they were carried over.
    ::SetFileAttributesW(Wide(file).c_str(),
                         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
}

std::vector<Scenario> HostScenarios() {
    const std::map<std::string, std::string> files = {
        {"rules.txt", "version.txt\nBuild:->:Build: {BuildNr}\n"},
        {"version.txt", "41\r\n"},
        {"in.txt", "first\nBuild: 0\nthird\n"},
        {"out.txt", std::string(200, 'o') + "\r\n"}};
    const auto held = [](const test::TempDir& dir) -> std::shared_ptr<void> {
        const HANDLE h = ::CreateFileW(Wide(dir / "out.txt").c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_shared<HeldOpen>(h);
    };
    return {{"in place (held open by another program)", files, "out.txt", held, true}};
}

}  // namespace tagsmith::harness
