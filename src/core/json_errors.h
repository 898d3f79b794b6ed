// Errors for a JSON value of the wrong type, in the words Go's encoding/json
// uses ("json: cannot unmarshal number into field port of type string"): the
// agent's documents are also read by Go programs, and their errors read alike.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace hv {

// The word for a value's kind: "object", "array", "string", "bool", "number"
// or "null". Json is any nlohmann::basic_json.
template <class Json>
std::string_view JsonKind(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// JsonKind with a number's text after it ("number 1.5"), for numbers that
// do not fit where they were found.
template <class Json>
std::string JsonKindWithNumber(const Json& v) {
  std::string kind(JsonKind(v));
  if (v.is_number()) {
    kind += ' ';
    kind += v.dump();
  }
  return kind;
}

// "json: cannot unmarshal <kind> into <into>".
Error CannotUnmarshal(std::string_view kind, std::string_view into);

// "json: cannot unmarshal <kind> into field <field> of type <type>".
Error CannotUnmarshalField(std::string_view kind, std::string_view field, std::string_view type);

}  // namespace hv
