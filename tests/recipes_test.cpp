// The recipes in examples/ run as their users would run them, and stamp what they promise.

#include "recipes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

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

// Every file of a recipe, by name.
e2e::Files FilesOf(const std::string& name) {
    e2e::Files files;
    for (const auto& e : fs::directory_iterator(recipes::Path(name)))
        files[e.path().filename().string()] = ReadFile(e.path().string());
    return files;
}

TEST(Recipes, StampTheFilesUsersStampMost) {
    std::vector<e2e::Case> cases;
    for (const auto& [recipe, input, output] : {
             std::tuple{"header", "version.h.in", "version.h"},
             std::tuple{"rc", "app.rc.in", "app.rc"},
             std::tuple{"csharp", "AssemblyInfo.cs.in", "AssemblyInfo.cs"},
             std::tuple{"npm", "package.json.in", "package.json"},
         }) {
        const e2e::Files files = FilesOf(recipe);
        cases.push_back({recipe,
                         files,
                         {"rules.txt", input, output},
                         0,
                         "",
                         "",
                         e2e::With(files, {{output, test::Host(files.at("expected"))},
                                           {"build-number.txt", e2e::Saved("6\n", "7")}})});
    }
    e2e::RunCases(cases);
}

}  // namespace
}  // namespace tagsmith
