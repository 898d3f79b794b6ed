/*
 * Parses JSON text and copies single members into typed variables, reporting a wrong type as an
 * Error where nlohmann would throw. The readers all go through Member, which turns a missing key,
 * a null and a non-object parent into one null pointer; they treat that as success and leave the
 * output alone. The templates are compiled here for two document types only.
 */
#include "install/internal/jsondoc.h"

#include <cstdint>
#include <string>

#include "core/json_errors.h"

namespace hv::install::internal::jsondoc {

template <class J>
Result<J> Parse(std::string_view bytes) {
  try {
    // Parsing throws on malformed text and on anything but white space after the first value, so
    // "{} x" fails as a whole.
    return J::parse(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

template <class J>
Error Mismatch(const J& v, std::string_view what) {
  return CannotUnmarshal(JsonKindWithNumber(v), what);
}

template <class J>
Error ExpectObject(const J& v, std::string_view what) {
  // A null that passes here is harmless to the readers: Member finds nothing in it, so every field
  // keeps its value.
  if (v.is_object() || v.is_null()) return {};
  return Mismatch(v, what);
}

template <class J>
Error ExpectArray(const J& v, std::string_view what) {
  if (v.is_array() || v.is_null()) return {};
  return Mismatch(v, what);
}

// The pointer refers into `obj` and is valid only while that document lives and is not modified.
template <class J>
const J* Member(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // Looked up in the object itself: g++ 12 at -O2 cannot see through the
  // iterator of an ordered_json and warns of a null dereference.
  const auto& members = obj.template get_ref<const typename J::object_t&>();
  auto it = members.find(std::string(key));
  if (it == members.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

namespace {

template <class J>
Error MismatchField(const J& v, std::string_view key, std::string_view type) {
  return CannotUnmarshalField(JsonKindWithNumber(v), key, type);
}

}  // namespace

template <class J>
Error ReadString(const J& obj, std::string_view key, std::string* out) {
  const J* v = Member(obj, key);
  if (v == nullptr) return {};
  // The type is tested first because get would throw on a mismatch.
  if (!v->is_string()) return MismatchField(*v, key, "string");
  *out = v->template get<std::string>();
  return {};
}

template <class J>
Error ReadBool(const J& obj, std::string_view key, bool* out) {
  const J* v = Member(obj, key);
  if (v == nullptr) return {};
  // Nothing is converted: 1 and "true" are both refused.
  if (!v->is_boolean()) return MismatchField(*v, key, "bool");
  *out = v->template get<bool>();
  return {};
}

template <class J>
Error ReadInt(const J& obj, std::string_view key, int64_t* out) {
  const J* v = Member(obj, key);
  if (v == nullptr) return {};
  // nlohmann counts unsigned numbers as integers too: look at them first so
  // that a value above the int64 range is refused, not wrapped.
  if (v->is_number_unsigned()) {
    const auto u = v->template get<uint64_t>();
    // 9223372036854775807 is accepted; 9223372036854775808 still fits uint64 but falls through to
    // the mismatch below. A number with a fraction or exponent, even 1.0, is stored as floating
    // point and ends there too.
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      *out = static_cast<int64_t>(u);
      return {};
    }
  } else if (v->is_number_integer()) {
    *out = v->template get<int64_t>();
    return {};
  }
  return MismatchField(*v, key, "int64");
}

// The definitions are visible only in this file, so a new function template needs a line here or
// its users fail to link.
#define HV_JSONDOC_INSTANTIATE(J)                                         \
  template Result<J> Parse<J>(std::string_view);                          \
  template Error Mismatch<J>(const J&, std::string_view);                 \
  template Error ExpectObject<J>(const J&, std::string_view);             \
  template Error ExpectArray<J>(const J&, std::string_view);              \
  template Error ReadString<J>(const J&, std::string_view, std::string*); \
  template Error ReadBool<J>(const J&, std::string_view, bool*);          \
  template Error ReadInt<J>(const J&, std::string_view, int64_t*);        \
  template const J* Member<J>(const J&, std::string_view);

HV_JSONDOC_INSTANTIATE(Json)
HV_JSONDOC_INSTANTIATE(OrderedJson)

#undef HV_JSONDOC_INSTANTIATE

}  // namespace hv::install::internal::jsondoc
