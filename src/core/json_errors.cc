/*
 * Builds the wrong-type error texts by appending the caller's words to a fixed prefix; kind, field
 * and type appear exactly as passed, without quoting.
 */
#include "core/json_errors.h"

#include <string>

namespace hv {

Error CannotUnmarshal(std::string_view kind, std::string_view into) {
  std::string text = "json: cannot unmarshal ";
  text.append(kind).append(" into ").append(into);
  return Error(std::move(text));
}

Error CannotUnmarshalField(std::string_view kind, std::string_view field, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text.append(kind).append(" into field ").append(field).append(" of type ").append(type);
  return Error(std::move(text));
}

}  // namespace hv
