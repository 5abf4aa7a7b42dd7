// The Make and Ninja recipes, run by the real make and ninja through a POSIX shell.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "recipes.h"
#include "test_util.h"
#include "test_util_posix.h"

namespace tagsmith {
namespace {

using test::ReadFile;

// Turns the wait status of std::system into the command's exit status. A shell ended by a signal
// has none and gives -1, so a check against 0 fails.
int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each run stamps both files with one number: the next one, or the one given.
TEST(Recipes, MakeAndNinjaStampOnEveryRunWithOneNumber) {
    const std::string exe = TAGSMITH_EXE;
    for (const std::string tool : {"make", "ninja"}) {
        SCOPED_TRACE(tool);
        // A missing tool is passed over with continue, because GTEST_SKIP would return from the
        // whole test and leave the other tool untried.
        if (Shell("command -v " + tool + " >/dev/null") != 0) {
            std::cout << "[  SKIPPED ] no " << tool << "\n";
            continue;
        }
        test::TempDir dir;
        recipes::Copy(tool, dir);
        const std::string in = std::string("'").append(dir.Path().string()).append("'");
        // Returns the exit status of one build. An empty number leaves the choice to the recipe,
        // which takes the next one.
        auto run = [&](const std::string& number) {
            if (tool == "make")
                return Shell("make -s -C " + in + " TAGSMITH='" + exe + "' NUMBER=" + number);
            // Ninja takes no variable assignments on its command line, so build.ninja is written
            // anew for each run. They stand before the include so that stamp.ninja sees them as it
            // is read.
            test::WriteFile(dir / "build.ninja",
                            "tagsmith = " + exe + "\nnumber = " + number +
                                "\nstamp_on = tagsmith_always\ninclude stamp.ninja\n");
            return Shell("ninja -C " + in + " >/dev/null");
        };
        ASSERT_EQ(run(""), 0);
        EXPECT_EQ(ReadFile(dir / "version.h"), ReadFile(recipes::Path(tool) + "/expected"));
        EXPECT_EQ(ReadFile(dir / "build-info.txt"),
                  ReadFile(recipes::Path(tool) + "/expected-build-info"))
            << "the second file has the first one's number";
        // No number is given and no input was edited, yet this run must stamp: the count goes up
        // by one, to 8, for both files together.
        ASSERT_EQ(run(""), 0);
        EXPECT_EQ(ReadFile(dir / "build-number.txt"), "8\n") << "the second run stamps again";
        EXPECT_NE(ReadFile(dir / "build-info.txt").find("Build: 8\n"), std::string::npos);
        // A given number replaces the count: 100 follows 8, not 9, and is saved as well.
        ASSERT_EQ(run("100"), 0);
        EXPECT_NE(ReadFile(dir / "version.h").find("PRODUCT_BUILD 100\n"), std::string::npos);
        EXPECT_NE(ReadFile(dir / "build-info.txt").find("Build: 100\n"), std::string::npos);
        EXPECT_EQ(ReadFile(dir / "build-number.txt"), "100\n");
    }
}

// The command of a CI recipe: from "tagsmith " to the end of its line, less a closing quote.
std::string CiCommand(const std::string& file) {
    const std::string text = ReadFile(std::string(TAGSMITH_SOURCE_DIR) + "/examples/ci/" + file);
    // In a file without this text, at is npos and substr throws std::out_of_range, which fails the
    // test. On a last line with no newline the count is too large, and substr stops at the end of
    // the text.
    const auto at = text.find("tagsmith rules.txt");
    std::string line = text.substr(at, text.find('\n', at) - at);
    if (line.back() == '\'') line.pop_back();
    return line;
}

// Each CI's number reaches the stamp; an unset variable fails the step and stamps nothing.
TEST(Recipes, CiRecipesStampTheCisNumberAndFailWithoutIt) {
    const struct {
        const char* file;
        const char* variable;
    } cases[] = {
        {"github-actions.yml", "GITHUB_RUN_NUMBER"},
        {"gitlab-ci.yml", "CI_PIPELINE_IID"},
        {"Jenkinsfile", "BUILD_NUMBER"},
        {"azure-pipelines.yml", "BUILD_BUILDID"},
    };
    // The recipes call tagsmith by its bare name, so the folder of the built one goes first on
    // PATH.
    const std::string bin = std::filesystem::path(TAGSMITH_EXE).parent_path().string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string command = CiCommand(c.file);
        test::TempDir dir;
        std::filesystem::copy(std::string(TAGSMITH_SOURCE_DIR) + "/examples/ci", dir.Path(),
                              std::filesystem::copy_options::recursive);
        const std::string path = "PATH='" + bin + "':\"$PATH\"; ";
        auto r = test::RunCommand(
            {"sh", "-c", path + "export " + std::string(c.variable) + "=1234; " + command},
            dir.Path().string());
        EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
        EXPECT_NE(ReadFile(dir / "version.h").find("#define PRODUCT_BUILD 1234\n"),
                  std::string::npos);
        EXPECT_EQ(ReadFile(dir / "build-number.txt"), "1234\n");
        EXPECT_EQ(ReadFile(dir / "build-info.txt"), "Build: 1234\n") << "one number for both";

        test::TempDir unset;
        std::filesystem::copy(std::string(TAGSMITH_SOURCE_DIR) + "/examples/ci", unset.Path(),
                              std::filesystem::copy_options::recursive);
        // The variable is unset by name because the test may itself run on a CI that sets it. The
        // fresh copy of the folder holds nothing that the first run stamped.
        r = test::RunCommand(
            {"sh", "-c", path + "unset " + std::string(c.variable) + "; " + command},
            unset.Path().string());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.variable), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(unset.Path() / "version.h"));
        // A failed step must not use up a number either.
        EXPECT_EQ(ReadFile(unset / "build-number.txt"), "0\n");
    }
}

}  // namespace
}  // namespace tagsmith
