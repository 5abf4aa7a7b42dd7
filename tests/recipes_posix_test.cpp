// The Make and Ninja recipes, run by the real make and ninja through a POSIX shell.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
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

// Each run stamps both files with one number: the next one, or the one given.
TEST(Recipes, MakeAndNinjaStampOnEveryRunWithOneNumber) {
    const std::string exe = TAGSMITH_EXE;
    for (const std::string tool : {"make", "ninja"}) {
        SCOPED_TRACE(tool);
        if (Shell("command -v " + tool + " >/dev/null") != 0) {
            std::cout << "[  SKIPPED ] no " << tool << "\n";
            continue;
        }
        test::TempDir dir;
        CopyRecipe(tool, dir);
        const std::string in = std::string("'").append(dir.Path().string()).append("'");
        auto run = [&](const std::string& number) {
            if (tool == "make")
                return Shell("make -s -C " + in + " TAGSMITH='" + exe + "' NUMBER=" + number);
            test::WriteFile(dir / "build.ninja", "tagsmith = " + exe + "\nnumber = " + number +
                                                     "\ninclude stamp.ninja\n");
            return Shell("ninja -C " + in + " >/dev/null");
        };
        ASSERT_EQ(run(""), 0);
        EXPECT_EQ(ReadFile(dir / "version.h"), ReadFile(Recipe(tool) + "/expected"));
        EXPECT_EQ(ReadFile(dir / "build-info.txt"), ReadFile(Recipe(tool) + "/expected-build-info"))
            << "the second file has the first one's number";
        ASSERT_EQ(run(""), 0);
        EXPECT_EQ(ReadFile(dir / "build-number.txt"), "8\n") << "the second run stamps again";
        EXPECT_NE(ReadFile(dir / "build-info.txt").find("Build: 8\n"), std::string::npos);
        ASSERT_EQ(run("100"), 0);
        EXPECT_NE(ReadFile(dir / "version.h").find("PRODUCT_BUILD 100\n"), std::string::npos);
        EXPECT_NE(ReadFile(dir / "build-info.txt").find("Build: 100\n"), std::string::npos);
        EXPECT_EQ(ReadFile(dir / "build-number.txt"), "100\n");
    }
}

}  // namespace
}  // namespace tagsmith
