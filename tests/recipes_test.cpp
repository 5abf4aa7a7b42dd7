// The recipes in examples/ run as their users would run them, and stamp what they promise.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_util.h"

namespace tagsmith {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;

std::string Recipe(const std::string& name) {
    return std::string(TAGSMITH_SOURCE_DIR) + "/examples/recipes/" + name;
}

void CopyRecipe(const std::string& name, const test::TempDir& dir) {
    fs::copy(Recipe(name), dir.Path(), fs::copy_options::recursive);
}

TEST(Recipes, StampTheFilesUsersStampMost) {
    const struct {
        const char* recipe;
        const char* input;
        const char* output;
    } cases[] = {
        {"header", "version.h.in", "version.h"},
        {"rc", "app.rc.in", "app.rc"},
        {"csharp", "AssemblyInfo.cs.in", "AssemblyInfo.cs"},
        {"npm", "package.json.in", "package.json"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        CopyRecipe(c.recipe, dir);
        const auto r = test::RunTool({"rules.txt", c.input, c.output}, dir.Path().string());
        EXPECT_EQ(r.status, 0) << c.recipe << ": " << r.err;
        EXPECT_EQ(ReadFile(dir / c.output), ReadFile(Recipe(c.recipe) + "/expected")) << c.recipe;
        EXPECT_EQ(ReadFile(dir / "build-number.txt"), "7\n") << c.recipe;
    }
}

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
