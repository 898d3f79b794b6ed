// The recipes built into the agent: the files of the source tree's
// "recipes" directory, embedded at build time.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace hv::recipespec {

// File name (the recipe id followed by ".yaml") -> the file's bytes, in name
// order. The bytes live for the whole process.
const std::map<std::string, std::string_view>& BuiltinRecipes();

}  // namespace hv::recipespec
