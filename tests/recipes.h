#pragma once

// The recipes in examples/recipes, for the tests that run them.

#include <string>

#include "test_util.h"

namespace tagsmith::recipes {

// The path of a recipe, by its name in examples/recipes.
std::string Path(const std::string& name);

// Copies a recipe (a file, or a folder with everything in it) into dir.
void Copy(const std::string& name, const test::TempDir& dir);

}  // namespace tagsmith::recipes
