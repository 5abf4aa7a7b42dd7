// End-to-end cases that belong to Windows: exclusive opening, devices, file attributes, Unicode
// arguments, and the ANSI code page (paths in the rules file, double-byte characters).

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>
// needs windows.h first
#include <aclapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e.h"
#include "platform/file_error.h"
#include "platform/os.h"
#include "test_util.h"
#include "test_util_win32.h"

namespace tagsmith {
namespace {

using namespace e2e;
using test::Host;
using test::RunTool;
using test::TempDir;
namespace fs = std::filesystem;

// Reads a file whatever its name: std::string paths are in the ANSI code page here.
std::string ReadPath(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// CI runs the suite a second time in code page 932 and says so; the double-byte cases of the
// tables must not pass as single-byte ones there.
TEST(EndToEndWindows, RunsInTheCodePageAskedFor) {
    const char* asked = std::getenv("TAGSMITH_TEST_CODE_PAGE");
    if (!asked) GTEST_SKIP() << "TAGSMITH_TEST_CODE_PAGE is not set";
    EXPECT_EQ(std::to_string(::GetACP()), asked);
}

// The bytes that start a double-byte character differ by code page: 932 has two ranges, 936, 949
// and 950 one. A lead byte takes the next byte as its second whatever it is, as the code page's
// string functions do, even where the code page has no such character: "{" (0x7B) is no second
// byte in 949, yet after a lead byte it is no "{" there either.
TEST(EndToEndWindows, EachCodePageHidesTheBytesAfterItsLeadBytes) {
    const auto lead = [](unsigned char b) {
        switch (::GetACP()) {
            case 932:
                return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
            case 936:
            case 949:
            case 950:
                return b >= 0x81 && b <= 0xFE;
            default:
                return false;
        }
    };
    // "-" (0x2D) is no second byte in any of them: after a lead byte it is hidden all the same.
    const std::string rules = "version.txt\n{->:brace\n-->:dash\n";
    std::string input, expected;
    for (const unsigned char b : {0x80, 0x81, 0x9F, 0xA0, 0xA1, 0xDF, 0xE0, 0xFC, 0xFD, 0xFE}) {
        for (const std::string after : {"{", "-"}) {
            const std::string line = std::string(1, static_cast<char>(b)) + after;
            input += line + "\n";
            expected += (lead(b) ? line : after == "{" ? "brace" : "dash") + std::string("\n");
        }
    }
    TempDir dir;
    test::Populate(dir, With(kTypical, {{"rules.txt", rules}, {"in.txt", input}}));
    const auto r = RunTool(kArgs, dir.Path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), Host(expected)) << "code page " << ::GetACP();
}

TEST(EndToEndWindows, Table) {
    const Files saved42 = With(kTypical, {{"version.txt", Saved("41\n", "42")}});
    RunCases({
        {"directory as input",
         kTypical,
         {"rules.txt", ".", "out.txt"},
         2,
         "",
         ErrorLine("cannot open input file '.': it is a directory"),
         kTypical},
        {"the NUL device as output", kTypical, {"rules.txt", "in.txt", "NUL"}, 0, "", "", saved42},
    });
}

TEST(EndToEndWindows, FileOpenInAnotherProgramIsAnError) {
    TempDir dir;
    test::Populate(dir, kTypical);
    const HANDLE other = ::CreateFileW((dir.Path() / "in.txt").wstring().c_str(), GENERIC_READ, 0,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    const auto r = RunTool(kArgs, dir.Path().string());
    ::CloseHandle(other);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, ErrorLine("cannot open input file 'in.txt': " +
                               test::WindowsErrorText(ERROR_SHARING_VIOLATION)));
    EXPECT_EQ(dir.Snapshot(), kTypical);
}

// Outputs that a new file could not stand in for: another name shares it, another program holds
// it open sharing reading and writing (a log viewer), or maps it. Each is written in place or
// the run fails with the old file and the number as they were.
TEST(EndToEndWindows, OutputsANewFileCouldNotStandInFor) {
    const std::string old = std::string(300, 'o') + "\r\n";
    const std::string fresh = Host("first\nBuild: 42\nthird\n");
    enum class Obstacle { kLink, kShared, kMapped };
    const struct {
        const char* name;
        Obstacle obstacle;
        int status;
    } cases[] = {
        {"a second name", Obstacle::kLink, 0},
        {"open in another program, reading and writing shared", Obstacle::kShared, 0},
        {"mapped by another program", Obstacle::kMapped, 2},
    };
    for (const auto& c : cases) {
        TempDir dir;
        test::Populate(dir, With(kTypical, {{"out.txt", old}}));
        const std::wstring out = (dir.Path() / "out.txt").wstring();
        HANDLE file = INVALID_HANDLE_VALUE, mapping = nullptr;
        void* view = nullptr;
        if (c.obstacle == Obstacle::kLink) {
            ASSERT_TRUE(::CreateHardLinkW((dir.Path() / "link.txt").wstring().c_str(), out.c_str(),
                                          nullptr));
        } else {
            file = ::CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
        }
        if (c.obstacle == Obstacle::kMapped) {
            mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
            ASSERT_NE(mapping, nullptr);
            view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
            ASSERT_NE(view, nullptr);
        }
        const auto r = RunTool(kArgs, dir.Path().string());
        if (view) ::UnmapViewOfFile(view);
        if (mapping) ::CloseHandle(mapping);
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        const auto after = dir.Snapshot();
        if (c.status == 0) {
            EXPECT_EQ(after.at("out.txt"), fresh) << c.name;
            EXPECT_EQ(after.at("version.txt"), Host("42\n")) << c.name;
            if (c.obstacle == Obstacle::kLink) {
                EXPECT_EQ(after.at("link.txt"), fresh) << c.name;
            }
        } else {
            EXPECT_EQ(after.at("out.txt"), old) << c.name << ": the old file changed";
            EXPECT_EQ(after.at("version.txt"), "41\n") << c.name << ": the number was used";
        }
        for (const auto& [name, content] : after)
            EXPECT_NE(name.rfind(".tagsmith-", 0), 0u) << c.name << ": left behind";
    }
}

// A symbolic link stays a link: the file it names takes the new text.
TEST(EndToEndWindows, SymbolicLinkStaysAndItsTargetIsReplaced) {
    TempDir dir;
    test::Populate(dir, With(kTypical, {{"target.txt", "old\r\n"}}));
    const std::wstring link = (dir.Path() / "out.txt").wstring();
    const DWORD before = ::CreateSymbolicLinkW(link.c_str(), L"target.txt", 0)
                             ? ::GetFileAttributesW(link.c_str())
                             : INVALID_FILE_ATTRIBUTES;
    // Wine makes a link it then cannot describe.
    if (before == INVALID_FILE_ATTRIBUTES || !(before & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "no symbolic links that the system describes here";
    const auto r = RunTool(kArgs, dir.Path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        << "the link was replaced by a plain file";
    EXPECT_EQ(test::ReadFile((dir.Path() / "target.txt").string()),
              Host("first\nBuild: 42\nthird\n"));
}

// Another program that holds a file open and lets no one write it: the build-number file ends the
// run at the load and the output before the input is read; nothing is written either way.
TEST(EndToEndWindows, FilesOtherProgramsHoldOpenStopTheRunBeforeAnythingIsWritten) {
    const struct {
        const char* file;
        DWORD share;
        const char* message;
    } cases[] = {
        {"version.txt", FILE_SHARE_READ, "cannot open build-number file 'version.txt': "},
        {"out.txt", FILE_SHARE_READ, "cannot create output file 'out.txt': "},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const Files before = With(kTypical, {{"out.txt", "old\n"}});
        test::Populate(dir, before);
        const HANDLE other =
            ::CreateFileW((dir.Path() / c.file).wstring().c_str(), GENERIC_READ, c.share, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        const auto r = RunTool(kArgs, dir.Path().string());
        ::CloseHandle(other);
        EXPECT_EQ(r.status, 2) << c.file << " " << c.share;
        EXPECT_EQ(r.err, ErrorLine(c.message + test::WindowsErrorText(ERROR_SHARING_VIOLATION)))
            << c.share;
        EXPECT_EQ(dir.Snapshot(), before) << c.file << " " << c.share;
    }
}

// Another program that holds the build-number file open when the run starts: one that writes it,
// or reads it without letting others write, ends the run at the load with nothing written; one
// that reads it and lets others write (a viewer) does not stop the run, which saves the number.
TEST(EndToEndWindows, ABuildNumberFileOpenInAnotherProgramStopsTheRunOnlyWhenItBarsWriting) {
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const struct {
        const char* name;
        DWORD access;
        DWORD share;
        bool stops;
    } cases[] = {
        {"reading, sharing reading", GENERIC_READ, FILE_SHARE_READ, true},
        {"reading, sharing reading and writing", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
         false},
        {"reading, sharing everything", GENERIC_READ, all, false},
        {"writing, sharing everything", GENERIC_WRITE, all, true},
        {"reading and writing, sharing reading and writing", GENERIC_READ | GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::Populate(dir, kTypical);
        const HANDLE other =
            ::CreateFileW((dir.Path() / "version.txt").wstring().c_str(), c.access, c.share,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        const auto r = RunTool(kArgs, dir.Path().string());
        ::CloseHandle(other);
        if (c.stops) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, ErrorLine("cannot open build-number file 'version.txt': " +
                                       test::WindowsErrorText(ERROR_SHARING_VIOLATION)));
            EXPECT_EQ(dir.Snapshot(), kTypical);
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(dir.Snapshot(),
                      With(kTypical, {{"version.txt", Saved("41\n", "42")},
                                      {"out.txt", Host("first\nBuild: 42\nthird\n")}}));
        }
    }
}

// The replaced FileToWrite keeps its attributes and its creation time: the new file gets them
// before it takes the old one's name.
TEST(EndToEndWindows, ReplacementKeepsAttributesAndCreationTime) {
    TempDir dir;
    test::Populate(dir, With(kTypical, {{"out.txt", "old\n"}}));
    const std::wstring out = (dir.Path() / "out.txt").wstring();
    ASSERT_TRUE(::SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    FILETIME created{};
    created.dwHighDateTime = 0x01C00000;  // in 2000: far from now
    {
        const HANDLE h = ::CreateFileW(out.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(::SetFileTime(h, &created, nullptr, nullptr));
        ::CloseHandle(h);
    }
    WIN32_FILE_ATTRIBUTE_DATA before{};
    ASSERT_TRUE(::GetFileAttributesExW(out.c_str(), GetFileExInfoStandard, &before));
    const auto r = RunTool(kArgs, dir.Path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), Host("first\nBuild: 42\nthird\n"));
    WIN32_FILE_ATTRIBUTE_DATA after{};
    ASSERT_TRUE(::GetFileAttributesExW(out.c_str(), GetFileExInfoStandard, &after));
    EXPECT_TRUE(after.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN);
    if (before.ftCreationTime.dwHighDateTime != created.dwHighDateTime) {
        std::cout << "[  SKIPPED ] creation time: this file system keeps none (Wine on Linux)\n";
        return;
    }
    EXPECT_EQ(after.ftCreationTime.dwHighDateTime, created.dwHighDateTime);
    EXPECT_EQ(after.ftCreationTime.dwLowDateTime, created.dwLowDateTime);
}

// The owner of a file, as a SID's bytes; empty where the file system does not say.
std::vector<BYTE> OwnerOf(const std::wstring& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return {};
    std::vector<BYTE> sid;
    if (owner)
        sid.assign(static_cast<BYTE*>(owner), static_cast<BYTE*>(owner) + ::GetLengthSid(owner));
    ::LocalFree(sd);
    return sid;
}

std::vector<BYTE> WellKnown(WELL_KNOWN_SID_TYPE type) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
    sid.resize(size);
    return sid;
}

// Lets this process give a file an owner it is not, where its token holds the privilege for
// that (an administrator's); elsewhere the system refuses the owner and the case says so.
void MayRestoreOwners() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return;
    TOKEN_PRIVILEGES p{};
    p.PrivilegeCount = 1;
    p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (::LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &p.Privileges[0].Luid))
        ::AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr);
    ::CloseHandle(token);
}

os::FileId IdOfPath(const std::wstring& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (!ok) return {};
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// A file this process made is its own; one another owns would change owner if a new file took its
// name, so it is written in place: the same file, with its owner, takes the new text.
TEST(EndToEndWindows, AnOutputAnotherOwnsIsWrittenInPlace) {
    TempDir dir;
    test::Populate(dir, With(kTypical, {{"out.txt", "old\n"}}));
    const std::wstring out = (dir.Path() / "out.txt").wstring();
    const std::vector<BYTE> mine = OwnerOf(out);
    if (mine.empty()) GTEST_SKIP() << "this file system keeps no owners";
    EXPECT_FALSE(os::Inspect(dir / "out.txt", "FileToWrite").foreign);
    // Administrators where the user owns what it makes, else Users (an elevated process's files
    // are the Administrators').
    std::vector<BYTE> other = WellKnown(WinBuiltinAdministratorsSid);
    if (other == mine) other = WellKnown(WinBuiltinUsersSid);
    ASSERT_FALSE(other.empty());
    MayRestoreOwners();
    const DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(out.c_str()), SE_FILE_OBJECT,
                                              OWNER_SECURITY_INFORMATION, other.data(), nullptr,
                                              nullptr, nullptr);
    if (set != ERROR_SUCCESS)
        GTEST_SKIP() << "the system lets this process give no other owner: " << set;
    // Wine takes the owner and keeps none but the Unix one.
    if (OwnerOf(out) != other) GTEST_SKIP() << "the file system keeps no other owner";
    EXPECT_TRUE(os::Inspect(dir / "out.txt", "FileToWrite").foreign);
    const os::FileId before = IdOfPath(out);
    const auto r = RunTool(kArgs, dir.Path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), Host("first\nBuild: 42\nthird\n"));
    EXPECT_EQ(IdOfPath(out), before) << "replaced by a new file";
    EXPECT_EQ(OwnerOf(out), other) << "the owner changed";
}

// A run whose files lie deeper than MAX_PATH, named by a relative path.
TEST(EndToEndWindows, PathsBeyondMaxPath) {
    TempDir dir;
    test::Populate(dir, kTypical);
    std::string deep;
    for (int i = 0; i < 7; ++i) {
        deep += std::string(45, static_cast<char>('a' + i)) + "\\";
        const std::wstring w = L"\\\\?\\" + (dir.Path() / deep).wstring();
        ASSERT_TRUE(::CreateDirectoryW(w.c_str(), nullptr));
    }
    const std::string out = deep + "out.txt";
    ASSERT_GT((dir.Path() / out).wstring().size(), 300u);
    const auto r = RunTool({"rules.txt", "in.txt", out}, dir.Path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadPath(fs::path(L"\\\\?\\" + (dir.Path() / out).wstring())),
              Host("first\nBuild: 42\nthird\n"));
}

// A device reads as empty and takes what is written; it needs no lock and gets none.
TEST(EndToEndWindows, DeviceAsBuildNumberFile) {
    TempDir dir;
    const Files files = With(kTypical, {{"rules.txt", "NUL\nBuild:->:Build: {BuildNr}\n"}});
    test::Populate(dir, files);
    const auto r = RunTool(kArgs, dir.Path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), Host("first\nBuild: 1\nthird\n"));
}

TEST(EndToEndWindows, ReadOnlyOutputIsRefusedAndOtherAttributesAreKept) {
    TempDir dir;
    test::Populate(dir, kTypical);
    const std::wstring locked = (dir.Path() / "locked.txt").wstring();
    const std::wstring hidden = (dir.Path() / "hidden.txt").wstring();
    test::WriteFile(dir / "locked.txt", "old\n");
    test::WriteFile(dir / "hidden.txt", "old\n");
    ASSERT_TRUE(::SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(::SetFileAttributesW(hidden.c_str(), FILE_ATTRIBUTE_HIDDEN));

    auto r = RunTool({"rules.txt", "in.txt", "locked.txt"}, dir.Path().string());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, ErrorLine("cannot create output file 'locked.txt': " +
                               test::WindowsErrorText(ERROR_ACCESS_DENIED)));
    EXPECT_EQ(test::ReadFile(dir / "locked.txt"), "old\n");
    EXPECT_EQ(test::ReadFile(dir / "version.txt"), "41\n");

    r = RunTool({"rules.txt", "in.txt", "hidden.txt"}, dir.Path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFile(dir / "hidden.txt"), Host("first\nBuild: 42\nthird\n"));
    EXPECT_TRUE(::GetFileAttributesW(hidden.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    ::SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A build-number file with the read-only attribute is read, and the run meets the attribute
// where the number is saved, not before: the output, complete by then, is placed whether or not
// the save is refused (Wine lets root write such a file; Windows refuses it, and the message
// then says what the save met). Refused at the open, the run would have written nothing.
TEST(EndToEndWindows, AReadOnlyBuildNumberFileIsMetAtTheSave) {
    TempDir dir;
    test::Populate(dir, kTypical);
    const std::wstring number = (dir.Path() / "version.txt").wstring();
    ASSERT_TRUE(::SetFileAttributesW(number.c_str(), FILE_ATTRIBUTE_READONLY));
    const auto r = RunTool({"rules.txt", "in.txt", "out.txt"}, dir.Path().string());
    ::SetFileAttributesW(number.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), Host("first\nBuild: 42\nthird\n")) << r.err;
    if (r.status == 0) {
        EXPECT_EQ(test::ReadFile(dir / "version.txt"), Host("42\n"));
    } else {
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("build-number file"), std::string::npos) << r.err;
        EXPECT_EQ(test::ReadFile(dir / "version.txt"), "41\n");
    }
}

// Any file name works on the command line, and the path in the rules file is in the ANSI code
// page: "\xE9" is e-acute in code page 1252; "\x83\x5C" is one katakana in 932, whose second
// byte is a backslash elsewhere.
TEST(EndToEndWindows, UnicodeArgumentsAndAnsiPathsInTheRulesFile) {
    const struct {
        UINT codePage;
        std::string pathLine;
        std::u8string fileName;
    } cases[] = {
        {1252, "\xE9.txt", u8"\u00E9.txt"},
        {932, "\x83\x5C.txt", u8"\u30BD.txt"},
    };
    bool tried = false;
    for (const auto& c : cases) {
        if (c.codePage != ::GetACP()) continue;
        tried = true;
        TempDir dir;
        test::WriteFile(dir / "rules.txt", c.pathLine + "\nBuild:->:Build: {BuildNr}\n");
        test::WriteFile(dir / "in.txt", kInput);
        const fs::path number = dir.Path() / fs::path(c.fileName);
        { std::ofstream(number, std::ios::binary) << "41\n"; }
        ASSERT_EQ(ReadPath(number), "41\n") << "the test could not make its file";
        const std::string output = "\xCE\xA9\xF0\x9F\x98\x80.txt";  // Greek Omega, an emoji
        const auto r = RunTool({"rules.txt", "in.txt", output}, dir.Path().string());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadPath(number), Saved("41\n", "42"));
        const fs::path written = dir.Path() / fs::path(u8"\u03A9\U0001F600.txt");
        EXPECT_EQ(ReadPath(written), Host("first\nBuild: 42\nthird\n"));
    }
    if (!tried) GTEST_SKIP() << "no case for code page " << ::GetACP();
}

// A message shows the rules file's path as its code page reads it: characters as characters, in
// double-byte code pages too, a byte that is no character escaped; a path in UTF-8, which this
// system reads in the ANSI code page and so does not find, says so.
TEST(EndToEndWindows, MessagesShowTheRulesFilesPathAsItsCodePageReadsIt) {
    const std::string noFile = test::SystemText(test::Failure::kNoSuchFile);
    const std::string utf8Note =
        ", in UTF-8, which this system reads in its ANSI code page: save the rules file in that "
        "code page, or give the file an ASCII name";
    const struct {
        UINT codePage;
        std::string pathLine, shown, note;
    } table[] = {
        {1252, "versi\xF3n.txt", "versi\xC3\xB3n.txt", ""},
        {1252, "versi\xC3\xB3n.txt", "versi\xC3\x83\xC2\xB3n.txt", utf8Note},
        {1252, "version\xEF\xBB\xBF.txt", "version\xC3\xAF\xC2\xBB\xC2\xBF.txt", utf8Note},
        {932, "\x83\x5C\x83\x5D.txt", "\xE3\x82\xBD\xE3\x82\xBE.txt", ""},
        {936, "\xB0\xA1.txt", "\xE5\x95\x8A.txt", ""},
        {949, "\xB0\xA1.txt", "\xEA\xB0\x80.txt", ""},
        {950, "\xA4\x40.txt", "\xE4\xB8\x80.txt", ""},
    };
    std::vector<Case> cases;
    for (const auto& c : table) {
        if (c.codePage != ::GetACP()) continue;
        const Files files = With(kTypical, {{"rules.txt", c.pathLine + "\nBuild:->:B\n"}});
        cases.push_back({"a path in the rules file", files, kArgs, 2, "",
                         ErrorLine("cannot open build-number file '" + c.shown + "': " + noFile +
                                   " (named on line 1 of the rules file 'rules.txt'" + c.note +
                                   "; looked up from '{dir}')"),
                         files});
    }
    if (cases.empty()) GTEST_SKIP() << "no case for code page " << ::GetACP();
    RunCases(cases);
}

// A UTF-16 rules file holding a character the ANSI code page has none for (Thai, in none of the
// code pages tried) is refused, not read as another name.
TEST(EndToEndWindows, AUtf16RulesFileBeyondTheCodePageIsRefused) {
    const std::string rules = std::string("\xFF\xFE\x01\x0E.\0t\0x\0t\0\n\0", 14);
    const Files files = With(kTypical, {{"rules.txt", rules}});
    RunCases({{"a Thai path", files, kArgs, 2, "",
               ErrorLine("cannot read rules file 'rules.txt': it is UTF-16 text with characters "
                         "that the ANSI code page has none for; save it in the ANSI code page"),
               files}});
}

// 128 MiB of ordinary lines: long enough for a run to take a quarter second under Wine.
std::string LargeInput() {
    std::string input;
    while (input.size() < (128u << 20)) input += "some ordinary text of an ordinary line\n";
    return input;
}

// Runs that share a rules file or an input (a parallel build) read it side by side, as does any
// other reader that lets others read (and, for the build-number file, write); a program that holds
// it open to write still stops the run.
TEST(EndToEndWindows, ReadersMayReadTheRulesAndTheInputButNoWriterMay) {
    const struct {
        const char* file;
        DWORD access;
        DWORD share;
        bool completes;
    } cases[] = {
        {"rules.txt", GENERIC_READ, FILE_SHARE_READ, true},
        {"in.txt", GENERIC_READ, FILE_SHARE_READ, true},
        {"in.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        {"in.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"rules.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"version.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"version.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) +
                     (c.access == GENERIC_WRITE ? ", a writer" : ", a reader"));
        TempDir dir;
        test::Populate(dir, kTypical);
        const HANDLE other =
            ::CreateFileW((dir.Path() / c.file).wstring().c_str(), c.access, c.share, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        const auto r = RunTool(kArgs, dir.Path().string());
        ::CloseHandle(other);
        if (c.completes) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(test::ReadFile(dir / "out.txt"), Host("first\nBuild: 42\nthird\n"));
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(test::WindowsErrorText(ERROR_SHARING_VIOLATION)),
                      std::string::npos)
                << r.err;
            EXPECT_FALSE(fs::exists(dir.Path() / "out.txt"));
        }
    }
}

// A pipe the tool reads its input from, so that the test decides when the run goes on: the tool
// opens its input once it has its turn and has read the number.
class InputPipe {
  public:
    InputPipe()
        : m_strName("\\\\.\\pipe\\tagsmith-test-" + std::to_string(::GetCurrentProcessId())),
          m_hServer(::CreateNamedPipeA(m_strName.c_str(), PIPE_ACCESS_OUTBOUND,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr)) {}
    ~InputPipe() { ::CloseHandle(m_hServer); }
    const std::string& Name() const { return m_strName; }
    bool Valid() const { return m_hServer != INVALID_HANDLE_VALUE; }
    // Until the tool has opened its input.
    bool WaitForReader() const {
        return ::ConnectNamedPipe(m_hServer, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    }
    // Writes the input and ends it.
    void Finish(const std::string& text) {
        DWORD wrote = 0;
        ::WriteFile(m_hServer, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
        ::FlushFileBuffers(m_hServer);
        ::CloseHandle(std::exchange(m_hServer, INVALID_HANDLE_VALUE));
    }

  private:
    std::string m_strName;
    HANDLE m_hServer;
};

// A build that reads the number back (MSBuild's ReadLinesFromFile lets others only read) reads it
// while a run has its turn, and the run still saves once the reader is gone.
TEST(EndToEndWindows, TheBuildNumberFileMayBeReadDuringATurn) {
    TempDir dir;
    test::Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}});
    InputPipe input;
    ASSERT_TRUE(input.Valid());
    const test::Process run =
        test::SpawnTool({"rules.txt", input.Name(), "out.txt"}, dir.Path().string());
    ASSERT_TRUE(input.WaitForReader());
    const HANDLE reader =
        ::CreateFileW((dir.Path() / "version.txt").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "a reader was refused: " << ::GetLastError();
    EXPECT_EQ(test::ReadFile(dir / "version.txt"), "41\n");
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
    input.Finish("Build: 0\n");
    EXPECT_EQ(test::WaitAll({run}), 0);
    EXPECT_EQ(test::ReadFile(dir / "version.txt"), Host("42\n"));
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), Host("Build: 42\n"));
}

// A run of another session or elevation takes turns on a mutex of its own, and meets this run on
// the lock of the far byte: here the test holds that lock, and the run waits for it.
TEST(EndToEndWindows, RunsOnOtherMutexesTakeTurnsOnTheFarByte) {
    TempDir dir;
    test::Populate(dir, kTypical);
    const HANDLE other = ::CreateFileW((dir.Path() / "version.txt").wstring().c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    OVERLAPPED farByte{};
    farByte.Offset = 0xFFFFFFFE;
    farByte.OffsetHigh = 0x7FFFFFFF;
    ASSERT_TRUE(::LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &farByte));
    const test::Process run = test::SpawnTool(kArgs, dir.Path().string());
    ::Sleep(1500);
    EXPECT_EQ(::WaitForSingleObject(reinterpret_cast<HANDLE>(run), 0),
              static_cast<DWORD>(WAIT_TIMEOUT))
        << "the run did not wait for the lock";
    EXPECT_EQ(test::ReadFile(dir / "version.txt"), "41\n");
    ::UnlockFileEx(other, 0, 1, 0, &farByte);
    ::CloseHandle(other);
    EXPECT_EQ(test::WaitAll({run}), 0);
    EXPECT_EQ(test::ReadFile(dir / "version.txt"), Host("42\n"));
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), Host("first\nBuild: 42\nthird\n"));
}

// A run killed at any moment leaves the old output or the whole new one, never a part, and no
// temporary file: it is marked for deletion until it is complete.
TEST(EndToEndWindows, SlowKilledRunsLeaveNoBrokenFile) {
    TempDir dir;
    std::string input = LargeInput();
    input += "Build: 0\n";
    test::Populate(dir, kTypical);
    test::WriteFile(dir / "in.txt", input);
    test::WriteFile(dir / "out.txt", "old\n");
    int killed = 0, instants = 0;
    for (int round = 0; round < 12; ++round) {
        const test::Process run = test::SpawnTool(kArgs, dir.Path().string());
        ::Sleep(static_cast<DWORD>(10 + 20 * round));  // a run takes about a quarter second
        ::TerminateProcess(reinterpret_cast<HANDLE>(run), 9);
        killed += test::WaitAll({run});  // 0 when the run had ended by itself
        // The temporary file is marked to go with its handle from the instant after it is made
        // to the instant before its rename: a kill in either instant leaves it, empty or whole,
        // never with a part of the text.
        for (const auto& entry : fs::directory_iterator(dir.Path())) {
            if (entry.path().filename().string().rfind(".tagsmith-", 0) != 0) continue;
            const std::string left = test::ReadFile(entry.path().string());
            ++instants;
            EXPECT_TRUE(left.empty() ||
                        left ==
                            Host(input.substr(0, input.size() - 9) + "Build: " +
                                 std::to_string(std::stoul(test::ReadFile(dir / "version.txt"))) +
                                 "\n"))
                << "a temporary file with " << left.size() << " bytes was left";
            fs::remove(entry.path());
        }
        // A run killed between saving the number and putting the output in place leaves the
        // number ahead of the output (unused; several runs in a row may do so); an output is
        // never ahead of the number.
        const std::string out = test::ReadFile(dir / "out.txt");
        const unsigned long saved = std::stoul(test::ReadFile(dir / "version.txt"));
        const auto at = out.rfind("Build: ");
        const unsigned long stamped =
            at == std::string::npos ? 0 : std::strtoul(out.c_str() + at + 7, nullptr, 10);
        const bool whole = out == Host(input.substr(0, input.size() - 9) +
                                       "Build: " + std::to_string(stamped) + "\n");
        EXPECT_TRUE((out == "old\n" && saved >= 41) || (whole && stamped >= 42 && stamped <= saved))
            << "a broken output of " << out.size() << " bytes, number " << saved;
    }
    EXPECT_GT(killed, 0) << "no run was killed while it ran";
    std::cout << killed << " of 12 runs killed while they ran, " << instants
              << " in an instant that leaves the temporary file\n";
}

// The run that holds the turn, killed while another waits for it: the waiter's wait is
// abandoned, not satisfied, and the waiter must take the turn all the same. The holder is the
// tool, stopped with its turn held by an input that is a pipe no one writes; the waiter is this
// process, which kills the holder once it has waited a second (its wait notice), so the mutex is
// still open here when its owner dies.
HANDLE g_Holder = nullptr;

TEST(EndToEndWindows, ATurnAbandonedByAKilledRunIsTakenOver) {
    TempDir dir;
    test::Populate(dir, {{"rules.txt", kRules}, {"version.txt", "41\n"}});
    const InputPipe input;
    ASSERT_TRUE(input.Valid());
    g_Holder = reinterpret_cast<HANDLE>(
        test::SpawnTool({"rules.txt", input.Name(), "out.txt"}, dir.Path().string()));
    ASSERT_TRUE(input.WaitForReader());
    try {
        const os::LockedFile turn((dir / "version.txt"), "build-number file",
                                  [](std::string_view, std::string_view,
                                     const std::optional<os::LockHolder>&, bool first) {
                                      if (!first) ::TerminateProcess(g_Holder, 137);
                                  });
        EXPECT_NE(turn.Get(), os::kNoHandle);
    } catch (const FileError& e) {
        ADD_FAILURE() << "the abandoned turn was not taken: " << e.what();
    }
    ::TerminateProcess(g_Holder, 137);  // in case the turn came without a wait
    ::WaitForSingleObject(g_Holder, INFINITE);
    ::CloseHandle(g_Holder);
    EXPECT_EQ(test::ReadFile(dir / "version.txt"), "41\n") << "the killed run saved nothing";
}

}  // namespace
}  // namespace tagsmith
