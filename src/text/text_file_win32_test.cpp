// Windows opens text files for exclusive use: a second opening of a file this process holds
// open fails, whichever opening it is.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file_error.h"
#include "platform/win32.h"
#include "test_util.h"
#include "text/text_file.h"

namespace tagsmith {
namespace {

// A file being read may be read again (parallel builds share rules files and inputs), not written.
TEST(TextFileWindows, AFileBeingReadMayBeReadAgainButNotWritten) {
    test::TempDir dir;
    const std::string path = dir / "n.txt";
    test::WriteFile(path, "41\n");
    test::LineReader reader(path, "build-number file");
    try {
        TextWriter writer(path, "build-number file");
        FAIL() << "opened twice";
    } catch (const FileError& e) {
        EXPECT_EQ(e.Operation(), "open");
    }
    test::LineReader again(path, "rules file");
    std::string_view line;
    EXPECT_TRUE(again.ReadLine(line));
    EXPECT_EQ(line, "41");
    EXPECT_TRUE(reader.ReadLine(line));
    EXPECT_EQ(line, "41");
}

// Every path reaches the file API in its long form, so that paths beyond MAX_PATH work where
// the system has no long-path support; relative paths are resolved first.
TEST(LongPath, EveryFormBecomesItsLongForm) {
    test::TempDir dir;
    const test::ScopedCwd cwd(dir.Path());
    const std::wstring here = std::filesystem::current_path().wstring();
    const struct {
        std::wstring path, expected;
    } cases[] = {
        {L"C:\\a\\b.txt", L"\\\\?\\C:\\a\\b.txt"},
        {L"C:/a/b.txt", L"\\\\?\\C:\\a\\b.txt"},
        {L"C:\\a\\..\\b.txt", L"\\\\?\\C:\\b.txt"},
        {L"b.txt", L"\\\\?\\" + here + L"\\b.txt"},
        {L"sub/../b.txt", L"\\\\?\\" + here + L"\\b.txt"},
        {L"\\\\server\\share\\b.txt", L"\\\\?\\UNC\\server\\share\\b.txt"},
        {L"//server/share/b.txt", L"\\\\?\\UNC\\server\\share\\b.txt"},
        {L"\\\\?\\C:\\a\\..\\b.txt", L"\\\\?\\C:\\a\\..\\b.txt"},  // taken as it is
        {L"NUL", L"\\\\.\\NUL"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::win32::LongPath(c.path), c.expected)
            << std::string(c.path.begin(), c.path.end());
}

TEST(LongPath, FilesBeyondMaxPathAreReadAndWritten) {
    test::TempDir dir;
    const test::ScopedCwd cwd(dir.Path());
    std::string deep;
    for (int i = 0; i < 7; ++i) {
        deep += std::string(50, static_cast<char>('a' + i)) + "\\";
        ASSERT_TRUE(::CreateDirectoryW(
            os::win32::LongPath(std::wstring(deep.begin(), deep.end())).c_str(), nullptr));
    }
    const std::string path = deep + "out.txt";
    ASSERT_GT(std::filesystem::absolute(path).wstring().size(), 300u);
    test::NewText out(path, "output file");
    out.WriteString("deep\n");
    out.Close();
    test::LineReader in(path, "input file");
    std::string_view line;
    ASSERT_TRUE(in.ReadLine(line));
    EXPECT_EQ(line, "deep");
}

}  // namespace
}  // namespace tagsmith
