#include "install/internal/jsondoc.h"

#include <cstdint>
#include <string>

namespace hv::install::internal::jsondoc {

namespace {

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + v.dump();
    default:
      return "value";
  }
}

Error mismatch(const Json& v, std::string_view key, std::string_view type) {
  return Error("json: cannot unmarshal " + kindOf(v) + " into field " + std::string(key) + " of type " +
               std::string(type));
}

}  // namespace

Result<Json> parse(std::string_view bytes) {
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Error expectObject(const Json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return {};
  return Error("json: cannot unmarshal " + kindOf(v) + " into " + std::string(what));
}

Error expectArray(const Json& v, std::string_view what) {
  if (v.is_array() || v.is_null()) return {};
  return Error("json: cannot unmarshal " + kindOf(v) + " into " + std::string(what));
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error readString(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return mismatch(*v, key, "string");
  *out = v->get<std::string>();
  return {};
}

Error readInt(const Json& obj, std::string_view key, int64_t* out) {
  const Json* v = member(obj, key);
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
  return mismatch(*v, key, "int64");
}

}  // namespace hv::install::internal::jsondoc
