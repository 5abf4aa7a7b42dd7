// The Make and Ninja recipes, run by the real make and ninja through a POSIX shell.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "test_util.h"

namespace tagsmith {

std::string Recipe(const std::string& name);
void CopyRecipe(const std::string& name, const test::TempDir& dir);

namespace {

using test::ReadFile;

int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Recipes, MakeAndNinjaStampOnEveryRun) {
    const std::string exe = TAGSMITH_EXE;
    {
        test::TempDir dir;
        CopyRecipe("make", dir);
        const std::string make = "make -s -C '" + dir.Path().string() + "' TAGSMITH='" + exe + "'";
        if (Shell("command -v make >/dev/null") != 0) GTEST_SKIP() << "no make";
        ASSERT_EQ(Shell(make), 0);
        EXPECT_EQ(ReadFile(dir / "version.h"), ReadFile(Recipe("make") + "/expected"));
        ASSERT_EQ(Shell(make), 0);
        EXPECT_EQ(ReadFile(dir / "build-number.txt"), "8\n") << "the second run stamps again";
    }
    {
        test::TempDir dir;
        CopyRecipe("ninja", dir);
        test::WriteFile(dir / "build.ninja", "tagsmith = " + exe + "\ninclude stamp.ninja\n");
        if (Shell("command -v ninja >/dev/null") != 0) GTEST_SKIP() << "no ninja";
        const std::string ninja = "ninja -C '" + dir.Path().string() + "' >/dev/null";
        ASSERT_EQ(Shell(ninja), 0);
        EXPECT_EQ(ReadFile(dir / "version.h"), ReadFile(Recipe("ninja") + "/expected"));
        ASSERT_EQ(Shell(ninja), 0);
        EXPECT_EQ(ReadFile(dir / "build-number.txt"), "8\n");
    }
}

}  // namespace
}  // namespace tagsmith
