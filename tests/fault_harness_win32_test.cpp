// The fault harness's scenario that Windows has: an output that another program holds open,
// sharing reading and writing but not its deletion (a log viewer, a sync client), so that its
// name cannot be replaced and it is written in place.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "fault_harness.h"
#include "frame/main.h"
#include "platform/fault.h"
#include "platform/os.h"
#include "platform/wtf8.h"
#include "state/run_state.h"

namespace tagsmith::harness {

const bool kEndRequestsAreSignals = false;
const bool kLockedFileInPlace = true;

namespace {

struct OtherProgramsHandle {
    explicit OtherProgramsHandle(HANDLE handle) : h(handle) {}
    ~OtherProgramsHandle() { ::CloseHandle(h); }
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
    const auto reader = [](const test::TempDir& dir) -> std::shared_ptr<void> {
        const HANDLE h = ::CreateFileW(Wide(dir / "out.txt").c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_shared<OtherProgramsHandle>(h);
    };
    // A program that writes the file too (a logger): the in-place write shares writing with it.
    const auto writer = [](const test::TempDir& dir) -> std::shared_ptr<void> {
        const HANDLE h = ::CreateFileW(Wide(dir / "out.txt").c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_shared<OtherProgramsHandle>(h);
    };
    return {{"in place (open in another program)", files, "out.txt", reader, true},
            {"in place (open for writing in another program)", files, "out.txt", writer, true}};
}

namespace {

// The output that another program opens, without sharing its deletion, right before the run
// moves the new file over it, and the handle it holds.
std::wstring g_Contested;
HANDLE g_Contender = INVALID_HANDLE_VALUE;

os::fault::Effect OpenedByAnotherAtTheReplace(const char* step) {
    if (std::string_view(step) == "replace" && g_Contender == INVALID_HANDLE_VALUE)
        g_Contender =
            ::CreateFileW(g_Contested.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return os::fault::Effect::kNone;
}

}  // namespace

// A move that the system refuses after the name was found free: the text goes in place, and the
// temporary file, marked for deletion again, goes with its handle.
TEST(FaultHarnessWindows, ARefusedMoveLeavesNoTemporaryFile) {
    test::TempDir dir;
    test::Populate(dir, {{"rules.txt", "version.txt\nBuild:->:Build: {BuildNr}\n"},
                         {"version.txt", "41\r\n"},
                         {"in.txt", "first\nBuild: 0\n"},
                         {"out.txt", "old\r\n"}});
    g_Contested = Wide(dir / "out.txt");
    g_Contender = INVALID_HANDLE_VALUE;
    os::fault::SetHook(OpenedByAnotherAtTheReplace);
    int status = -1;
    {
        const test::ScopedCwd cwd(dir.Path());
        const char* argv[] = {"tagsmith", "rules.txt", "in.txt", "out.txt", nullptr};
        status = Main(4, argv);
    }
    os::fault::SetHook(nullptr);
    g_strBuildNumberFile.clear();  // as a process that ends would forget it
    g_dwBuildNumber = 0;
    ASSERT_NE(g_Contender, INVALID_HANDLE_VALUE) << "no other program had the output open";
    ::CloseHandle(g_Contender);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), "first\r\nBuild: 42\r\n");
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_NE(entry.path().filename().string().rfind(".tagsmith-", 0), 0u)
            << "left behind: " << entry.path().filename().string();
}

// A build-number file replaced while the run waited for its turn: the run takes the turn of the
// file that the path names once the turn comes, and knows it as the file it holds. Here the
// output is that file, so that the text takes the number over its first bytes; a run holding the
// old file's turn would take the new file for another one and lose the number from it.
TEST(FaultHarnessWindows, ATurnIsTakenOnTheFileThePathNamesWhenItComes) {
    test::TempDir dir;
    test::Populate(dir, {{"rules.txt", "version.txt\nBuild:->:Build: {BuildNr}\n"},
                         {"version.txt", "41\r\n"},
                         {"new.txt", "100\r\n"},
                         {"in.txt", "x\nBuild: 0\n"}});
    // The turn of the old file, held as another run holds it: by its mutex.
    const HANDLE probe = ::CreateFileW(Wide(dir / "version.txt").c_str(), 0,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(::GetFileInformationByHandle(probe, &info));
    ::CloseHandle(probe);
    const unsigned long long index =
        (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    wchar_t name[80];
    std::swprintf(name, 80, L"tagsmith-%08llx-%016llx",
                  static_cast<unsigned long long>(info.dwVolumeSerialNumber), index);
    HANDLE turn = nullptr;
    for (const wchar_t* space : {L"Global\\", L"Local\\"})
        if (!turn) turn = ::CreateMutexW(nullptr, TRUE, (std::wstring(space) + name).c_str());
    ASSERT_TRUE(turn);
    int status = -1;
    testing::internal::CaptureStderr();
    std::thread run([&] {
        const test::ScopedCwd cwd(dir.Path());
        const char* argv[] = {"tagsmith", "rules.txt", "in.txt", "version.txt", nullptr};
        status = Main(4, argv);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the run waits for the turn
    EXPECT_TRUE(::MoveFileExW(Wide(dir / "new.txt").c_str(), Wide(dir / "version.txt").c_str(),
                              MOVEFILE_REPLACE_EXISTING));
    ::ReleaseMutex(turn);
    run.join();
    ::CloseHandle(turn);
    const std::string err = testing::internal::GetCapturedStderr();
    g_strBuildNumberFile.clear();
    g_dwBuildNumber = 0;
    EXPECT_EQ(status, 0) << err;
    const std::string number = test::ReadFile(dir / "version.txt");
    EXPECT_EQ(number.substr(0, number.find('\r')), "101") << number;
}

}  // namespace tagsmith::harness
