/*
 * Hands out the embedded recipe table by reference, without copying it.
 */
#include "recipespec/builtin.h"

#include "recipespec/builtin_files.h"

namespace hv::recipespec {

const std::map<std::string, std::string_view>& BuiltinRecipes() { return internal::BuiltinRecipeFiles(); }

}  // namespace hv::recipespec
