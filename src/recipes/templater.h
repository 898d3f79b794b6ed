// Configuration tokens and the properties files they are written into.
//
// A configuration value may refer to other values as ${NAME} (NAME: letters,
// digits, "_", "." and "-"). Substitution only: nothing is computed, the
// result is not scanned again, and a token that cannot be resolved is an
// error rather than being left in place.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "recipespec/recipespec.h"

namespace hv::recipes {

using Values = std::map<std::string, std::string>;

// Replaces every ${NAME} in `text` by values[NAME]. Anything that looks like
// a token but is not a well-formed one ("${}", "${bad name}", a lone "${")
// fails before anything is substituted; names that are not in `values` fail
// together, listed in byte order.
Result<std::string> Expand(std::string_view text, const Values& values);

// The contents of a Java-style properties file for `fields`, in their order:
// one "key=value" line each, the value being values[key] when present (even
// when empty) or else the field's default, after Expand. Keys and values are
// escaped so that java.util.Properties reads them back exactly; characters
// outside printable ASCII are written as \uXXXX (UTF-16 units). `path` is
// only carried for the caller; the only `format` is "properties".
Result<std::string> RenderProperties(std::string_view path, std::string_view format,
                                     const std::vector<recipespec::ConfigField>& fields,
                                     const Values& values);

// A configuration default as text: "" when absent, "true"/"false", the text
// itself, a whole number in decimal, a real in its shortest exact form.
std::string DefaultText(const recipespec::Scalar& value);

}  // namespace hv::recipes
