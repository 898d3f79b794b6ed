// The JSON and YAML forms written from a recipe. Both walk the record table
// of shape.h, so they carry the same keys as the documents that are read and
// leave out the same empty optional members.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>
#include <nlohmann/json.hpp>

#include "recipespec/internal/shape.h"
#include "recipespec/recipespec.h"

namespace hv::recipespec {

namespace internal {

namespace {

// Decides what an omittable member looks like when unset. A plain false or 0 counts as empty, but
// an optional holding false does not, so an explicit "public: false" is still written.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, StringMap>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, Scalar>) {
    return std::holds_alternative<std::monostate>(v);
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    // Vectors are decided here. A Pair also lands here, and as a fixed array of two it is never
    // empty, even when both reals are 0.
    return v.empty();
  } else {
    // Nested records are never empty, even with all members at their defaults.
    return false;
  }
}

// --- JSON ---

nlohmann::ordered_json to_json(const std::string& v) { return v; }
nlohmann::ordered_json to_json(int64_t v) { return v; }
nlohmann::ordered_json to_json(double v) { return v; }
nlohmann::ordered_json to_json(bool v) { return v; }
nlohmann::ordered_json to_json(const Pair& v) { return nlohmann::ordered_json::array({v[0], v[1]}); }
nlohmann::ordered_json to_json(const StringMap& v) {
  // Starting from an object makes an empty map come out as {}; a default-constructed value would
  // be null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, val] : v) out[k] = val;
  return out;
}
nlohmann::ordered_json to_json(const Scalar& v) {
  // The visitor names its return type because every alternative must yield the same one.
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) {
          return nullptr;
        } else {
          return x;
        }
      },
      v);
}
// Declared ahead because the optional and vector templates call it for records. The record types
// live in the enclosing namespace, so argument-dependent lookup would not find a later definition
// in this one.
template <Record R>
nlohmann::ordered_json to_json(const R& r);
template <class T>
nlohmann::ordered_json to_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return to_json(*v);
}
template <class T>
nlohmann::ordered_json to_json(const std::vector<T>& v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& item : v) out.push_back(to_json(item));
  return out;
}
template <Record R>
nlohmann::ordered_json to_json(const R& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The table calls this once per member. Keys keep the order of those calls, since ordered_json
  // preserves insertion order.
  auto field = [&](const char* key, const auto& member, Presence p) {
    if (p == Presence::kOmitEmpty && IsEmpty(member)) return;
    out[key] = to_json(member);
  };
  Shape<R>::Fields(field, r);
  return out;
}

// --- YAML ---

bool ResolvesAsNonText(const std::string& s) {
  // Texts that a plain scalar would turn into null, a boolean or a number
  // are written quoted, so that reading the form back keeps them text.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  // Includes the short YAML 1.1 booleans, so a text "on" is quoted. A mixed spelling such as
  // "tRue" is not listed and stays plain.
  for (const char* w : {"true", "True", "TRUE", "false", "False", "FALSE", "y",  "Y",  "yes", "Yes", "YES",
                        "n",    "N",    "no",   "No",    "NO",    "on",    "On", "ON", "off", "Off", "OFF"}) {
    if (s == w) return true;
  }
  // Anything that starts like a number, .inf or .nan.
  char c = s[0];
  // Deliberately broad: "1.20.4" gets quotes it could do without, which does not change its value,
  // while "server-1" stays plain.
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
}

// The shortest text that reads back as the same real, always recognisable
// as a real (never a bare whole number).
std::string RealText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  std::string s = fmt::format("{}", d);
  // A real formatted as "2" becomes "2.0"; "0.5" and "1e+20" already show their kind.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Control characters other than tab and line feed: the emitter writes a text
// with a carriage return plainly, and a plain scalar reads its line breaks
// back as something else.
bool HoldsControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && c != '\n') || u == 0x7f;
  });
}

void Emit(YAML::Emitter& out, const std::string& v) {
  if (ResolvesAsNonText(v) || HoldsControl(v)) {
    out << YAML::DoubleQuoted << v;
  } else {
    out << v;
  }
}
void Emit(YAML::Emitter& out, int64_t v) { out << v; }
void Emit(YAML::Emitter& out, double v) { out << RealText(v); }
void Emit(YAML::Emitter& out, bool v) { out << (v ? "true" : "false"); }
void Emit(YAML::Emitter& out, const Pair& v) {
  out << YAML::Flow << YAML::BeginSeq << RealText(v[0]) << RealText(v[1]) << YAML::EndSeq;
}
void Emit(YAML::Emitter& out, const StringMap& v) {
  if (v.empty()) out << YAML::Flow;
  out << YAML::BeginMap;
  for (const auto& [k, val] : v) {
    out << YAML::Key;
    Emit(out, k);
    out << YAML::Value;
    Emit(out, val);
  }
  out << YAML::EndMap;
}
void Emit(YAML::Emitter& out, const Scalar& v) {
  std::visit(
      [&](const auto& x) {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) {
          out << YAML::Null;
        } else {
          Emit(out, x);
        }
      },
      v);
}
template <Record R>
void Emit(YAML::Emitter& out, const R& r);
template <class T>
void Emit(YAML::Emitter& out, const std::optional<T>& v) {
  if (v) {
    Emit(out, *v);
  } else {
    out << YAML::Null;
  }
}
template <class T>
void Emit(YAML::Emitter& out, const std::vector<T>& v) {
  if (v.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const T& item : v) Emit(out, item);
  out << YAML::EndSeq;
}
template <Record R>
void Emit(YAML::Emitter& out, const R& r) {
  size_t written = 0;
  auto count = [&](const char*, const auto& member, Presence p) {
    written += p == Presence::kOmitEmpty && IsEmpty(member) ? 0 : 1;
  };
  Shape<R>::Fields(count, r);
  if (written == 0) out << YAML::Flow;  // "{}" rather than a dangling block
  out << YAML::BeginMap;
  auto field = [&](const char* key, const auto& member, Presence p) {
    if (p == Presence::kOmitEmpty && IsEmpty(member)) return;
    out << YAML::Key << key << YAML::Value;
    Emit(out, member);
  };
  Shape<R>::Fields(field, r);
  out << YAML::EndMap;
}

}  // namespace

}  // namespace internal

nlohmann::ordered_json ToJson(const Recipe& recipe) { return internal::to_json(recipe); }

std::string ToYaml(const Recipe& recipe) {
  YAML::Emitter out;
  internal::Emit(out, recipe);
  // Copied out because the buffer belongs to the emitter, which is gone after the return.
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace hv::recipespec
