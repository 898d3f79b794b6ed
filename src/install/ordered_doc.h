// Typed reading of publisher documents whose member order carries meaning
// (PaperMC lists its version groups newest first in an object), with the
// same rules as jsondoc: keys not asked for are ignored, a missing key or a
// null leaves the field as it was, a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_errors.h"
#include "core/result.h"

namespace hv::install::ordered_doc {

using Json = nlohmann::ordered_json;

inline Result<Json> Parse(std::string_view bytes) {
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

inline Error Mismatch(const Json& v, std::string_view what) {
  return CannotUnmarshal(JsonKindWithNumber(v), what);
}

// obj[key] when obj is an object holding it with a non-null value.
inline const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // Looked up in the object itself: g++ 12 at -O2 cannot see through the
  // iterator of an ordered_json and warns of a null dereference.
  const auto& members = obj.get_ref<const Json::object_t&>();
  auto it = members.find(std::string(key));
  if (it == members.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

inline Error ExpectObject(const Json& v, std::string_view what) {
  return v.is_object() || v.is_null() ? Error() : Mismatch(v, what);
}
inline Error ExpectArray(const Json& v, std::string_view what) {
  return v.is_array() || v.is_null() ? Error() : Mismatch(v, what);
}

inline Error ReadString(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Mismatch(*v, "field " + std::string(key) + " of type string");
  *out = v->get<std::string>();
  return {};
}

inline Error ReadBool(const Json& obj, std::string_view key, bool* out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Mismatch(*v, "field " + std::string(key) + " of type bool");
  *out = v->get<bool>();
  return {};
}

inline Error ReadInt(const Json& obj, std::string_view key, int64_t* out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      *out = static_cast<int64_t>(u);
      return {};
    }
  } else if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return {};
  }
  return Mismatch(*v, "field " + std::string(key) + " of type int64");
}

}  // namespace hv::install::ordered_doc
