#include "install/internal/jsondoc.h"

#include <cstdint>
#include <string>

#include "core/json_errors.h"

namespace hv::install::internal::jsondoc {

namespace {

Error Mismatch(const Json& v, std::string_view key, std::string_view type) {
  return CannotUnmarshalField(JsonKindWithNumber(v), key, type);
}

}  // namespace

Result<Json> Parse(std::string_view bytes) {
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Error ExpectObject(const Json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return {};
  return CannotUnmarshal(JsonKindWithNumber(v), what);
}

Error ExpectArray(const Json& v, std::string_view what) {
  if (v.is_array() || v.is_null()) return {};
  return CannotUnmarshal(JsonKindWithNumber(v), what);
}

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error ReadString(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Mismatch(*v, key, "string");
  *out = v->get<std::string>();
  return {};
}

Error ReadInt(const Json& obj, std::string_view key, int64_t* out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  // nlohmann counts unsigned numbers as integers too: look at them first so
  // that a value above the int64 range is refused, not wrapped.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      *out = static_cast<int64_t>(u);
      return {};
    }
  } else if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return {};
  }
  return Mismatch(*v, key, "int64");
}

}  // namespace hv::install::internal::jsondoc
