// Windows opens text files for exclusive use: a second opening of a file this process holds
// open fails, whichever opening it is.

#include <gtest/gtest.h>

#include <string>

#include "platform/file_error.h"
#include "platform/text_file.h"
#include "test_util.h"

namespace tagsmith {
namespace {

TEST(TextFileWindows, ASecondOpeningOfAnOpenFileFails) {
    test::TempDir dir;
    const std::string path = dir / "n.txt";
    test::WriteFile(path, "41\n");
    TextReader reader(path, "build-number file");
    try {
        TextWriter writer(path, "build-number file", TextWriter::Mode::kWriteExisting);
        FAIL() << "opened twice";
    } catch (const FileError& e) {
        EXPECT_EQ(e.Operation(), "open");
    }
    EXPECT_THROW(TextReader(path, "rules file"), FileError);
    std::string line;
    EXPECT_TRUE(reader.ReadString(line));
    EXPECT_EQ(line, "41");
}

}  // namespace
}  // namespace tagsmith
