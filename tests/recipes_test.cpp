// The recipes in examples/ run as their users would run them, and stamp what they promise.

#include "recipes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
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

// Text as the tool writes it on this host: the host's line ends, in UTF-16LE where the text is.
std::string HostForm(const std::string& text) {
    if (text.substr(0, 2) != "\xFF\xFE") return test::Host(text);
    std::string out = text.substr(0, 2);
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
        if (text[i] == '\n' && text[i + 1] == '\0') {
            for (const char c : std::string_view(test::kHostLineEnd)) out += {c, '\0'};
        } else {
            out += text.substr(i, 2);
        }
    }
    return out;
}

TEST(Recipes, StampTheFilesUsersStampMost) {
    std::vector<e2e::Case> cases;
    for (const auto& [recipe, input, output] : {
             std::tuple{"header", "version.h.in", "version.h"},
             std::tuple{"rc", "app.rc.in", "app.rc"},
             std::tuple{"rc-utf16", "app.rc.in", "app.rc"},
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
                         e2e::With(files, {{output, HostForm(files.at("expected"))},
                                           {"build-number.txt", e2e::Saved("6\n", "7")}})});
    }
    e2e::RunCases(cases);
}

}  // namespace
}  // namespace tagsmith
