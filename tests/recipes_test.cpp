// The recipes in examples/ run as their users would run them, and stamp what they promise.

#include "recipes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e.h"
#include "test_util.h"

namespace tagsmith {

namespace fs = std::filesystem;
using test::ReadFile;

std::string recipes::Path(const std::string& name) {
    return std::string(TAGSMITH_SOURCE_DIR) + "/examples/recipes/" + name;
}

void recipes::Copy(const std::string& name, const test::TempDir& dir) {
    fs::copy(Path(name), dir.Path(), fs::copy_options::recursive);
}

namespace {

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
        recipes::Copy(c.recipe, dir);
        const auto r = test::RunTool({"rules.txt", c.input, c.output}, dir.Path().string());
        EXPECT_EQ(r.status, 0) << c.recipe << ": " << r.err;
        EXPECT_EQ(ReadFile(dir / c.output),
                  test::Host(ReadFile(recipes::Path(c.recipe) + "/expected")))
            << c.recipe;
        EXPECT_EQ(ReadFile(dir / "build-number.txt"), e2e::Saved("6\n", "7")) << c.recipe;
    }
}

}  // namespace
}  // namespace tagsmith
