// Strict decoding of a recipe document.
//
// The decoder walks the document tree against the record table of shape.h:
// a key the record does not define, a key given twice, a value of the wrong
// type and a pair without exactly two reals are errors. A null value (an
// empty value, "~" or "null") leaves the member at its zero value, so an
// optional record given as null stays absent. Plain scalars are resolved as
// YAML 1.2 core does (true/false, decimal, 0x/0o/0b, reals, .inf, .nan);
// quoted scalars are always text. Any scalar may fill a text member, so
// `version: 1.20` keeps the text "1.20".

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/errorf.h"
#include "core/file.h"
#include "recipespec/internal/shape.h"
#include "recipespec/internal/yaml_tree.h"
#include "recipespec/recipespec.h"

namespace hv::recipespec {

namespace internal {

namespace {

constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

// A scalar after tag resolution.
struct Resolved {
  enum class Kind { kNull, kBool, kInt, kFloat, kString } kind = Kind::kString;
  bool b = false;
  int64_t i = 0;
  double d = 0;
};

bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = false;
    if (base == 2) ok = c == '0' || c == '1';
    if (base == 8) ok = c >= '0' && c <= '7';
    if (base == 10) ok = c >= '0' && c <= '9';
    if (base == 16) ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// [-+]? followed by decimal digits, or 0x / 0o / 0b and digits of that base.
// Out-of-range values are not whole numbers.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (!IsDigits(s, base)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf, .nan.
std::optional<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: an overflow is infinite, an underflow 0.
    bool overflow = false;
    size_t e = body.find_first_of("eE");
    if (e == std::string_view::npos || body.find('-', e) == std::string_view::npos) overflow = true;
    d = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -d : d;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// The YAML 1.1 words that a boolean member also takes.
std::optional<bool> ParseBoolWord(std::string_view s) {
  for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == w) return true;
  }
  for (std::string_view w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == w) return false;
  }
  return std::nullopt;
}

bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Resolves a scalar by its tag and, when plain, by its text. A tag that
// promises a type the text does not hold resolves to nothing.
std::optional<Resolved> Resolve(const YamlNode& n) {
  Resolved r;
  if (n.kind == YamlNode::Kind::kNull) {
    r.kind = Resolved::Kind::kNull;
    return r;
  }
  const std::string& v = n.value;
  if (n.tag == "?") {
    if (IsNullText(v)) {
      r.kind = Resolved::Kind::kNull;
    } else if (auto b = ParseBool(v)) {
      r.kind = Resolved::Kind::kBool, r.b = *b;
    } else if (auto i = ParseInt(v)) {
      r.kind = Resolved::Kind::kInt, r.i = *i;
    } else if (auto d = ParseFloat(v)) {
      r.kind = Resolved::Kind::kFloat, r.d = *d;
    } else {
      r.kind = Resolved::Kind::kString;
    }
    return r;
  }
  if (n.tag == kTagInt) {
    auto i = ParseInt(v);
    if (!i) return std::nullopt;
    r.kind = Resolved::Kind::kInt, r.i = *i;
  } else if (n.tag == kTagFloat) {
    auto d = ParseFloat(v);
    if (!d) return std::nullopt;
    r.kind = Resolved::Kind::kFloat, r.d = *d;
  } else if (n.tag == kTagBool) {
    auto b = ParseBool(v);
    if (!b) return std::nullopt;
    r.kind = Resolved::Kind::kBool, r.b = *b;
  } else if (n.tag == kTagNull) {
    r.kind = Resolved::Kind::kNull;
  } else {
    // "!" (quoted or block), !!str and any other tag: text.
    r.kind = Resolved::Kind::kString;
  }
  return r;
}

std::string ShortTag(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::kNull:
      return "!!null";
    case YamlNode::Kind::kSequence:
      return "!!seq";
    case YamlNode::Kind::kMapping:
      return "!!map";
    case YamlNode::Kind::kScalar:
      break;
  }
  if (n.tag.starts_with("tag:yaml.org,2002:")) return "!!" + n.tag.substr(18);
  if (n.tag != "?" && n.tag != "!") return n.tag;
  auto r = Resolve(n);
  switch (r ? r->kind : Resolved::Kind::kString) {
    case Resolved::Kind::kNull:
      return "!!null";
    case Resolved::Kind::kBool:
      return "!!bool";
    case Resolved::Kind::kInt:
      return "!!int";
    case Resolved::Kind::kFloat:
      return "!!float";
    case Resolved::Kind::kString:
      break;
  }
  return "!!str";
}

// A scalar's text for a message: at most 40 bytes, cut on a character boundary.
std::string Excerpt(const std::string& s) {
  if (s.size() <= 40) return s;
  size_t cut = 40;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "...";
}

// Past this many decoded nodes per parsed node, aliases are multiplying the
// document (the "billion laughs" shape) rather than sharing a value.
constexpr size_t kAliasFactor = 4;
constexpr size_t kAliasAllowance = 100000;

class Decoder {
 public:
  explicit Decoder(size_t parsed_nodes) : budget_(parsed_nodes * kAliasFactor + kAliasAllowance) {}

  Error Decode(const YamlNode* n, std::string& out) {
    HV_TRY(Visit());
    if (n->kind == YamlNode::Kind::kNull) return {};
    if (n->kind != YamlNode::Kind::kScalar) return Mismatch(*n, "text");
    out = n->value;
    return {};
  }

  Error Decode(const YamlNode* n, int64_t& out) {
    HV_TRY(Visit());
    auto r = ScalarOf(*n);
    if (!r) return Mismatch(*n, "whole number");
    if (r->kind == Resolved::Kind::kNull) return {};
    if (r->kind != Resolved::Kind::kInt) return Mismatch(*n, "whole number");
    out = r->i;
    return {};
  }

  Error Decode(const YamlNode* n, double& out) {
    HV_TRY(Visit());
    auto r = ScalarOf(*n);
    if (!r) return Mismatch(*n, "real");
    switch (r->kind) {
      case Resolved::Kind::kNull:
        return {};
      case Resolved::Kind::kInt:
        out = static_cast<double>(r->i);
        return {};
      case Resolved::Kind::kFloat:
        out = r->d;
        return {};
      default:
        return Mismatch(*n, "real");
    }
  }

  Error Decode(const YamlNode* n, bool& out) {
    HV_TRY(Visit());
    auto r = ScalarOf(*n);
    if (!r) return Mismatch(*n, "boolean");
    if (r->kind == Resolved::Kind::kNull) return {};
    if (r->kind == Resolved::Kind::kBool) {
      out = r->b;
      return {};
    }
    if (n->tag == "?") {
      if (auto b = ParseBoolWord(n->value)) {
        out = *b;
        return {};
      }
    }
    return Mismatch(*n, "boolean");
  }

  template <class T>
  Error Decode(const YamlNode* n, std::optional<T>& out) {
    if (n->kind == YamlNode::Kind::kNull) {
      HV_TRY(Visit());
      out.reset();
      return {};
    }
    T value{};
    HV_TRY(Decode(n, value));
    out = std::move(value);
    return {};
  }

  Error Decode(const YamlNode* n, Pair& out) {
    HV_TRY(Visit());
    if (n->kind == YamlNode::Kind::kNull) return {};
    if (n->kind != YamlNode::Kind::kSequence) return Mismatch(*n, "a pair of reals");
    if (n->children.size() != 2) {
      return Error(fmt::format("yaml: line {}: cannot unmarshal !!seq of {} elements into a pair of reals",
                               n->line, n->children.size()));
    }
    Pair p{};
    for (size_t k = 0; k < 2; ++k) {
      if (n->children[k]->kind == YamlNode::Kind::kNull) return Mismatch(*n->children[k], "real");
      HV_TRY(Decode(n->children[k], p[k]));
    }
    out = p;
    return {};
  }

  Error Decode(const YamlNode* n, Scalar& out) {
    HV_TRY(Visit());
    if (n->kind == YamlNode::Kind::kNull) {
      out = std::monostate{};
      return {};
    }
    auto r = ScalarOf(*n);
    if (!r) return Mismatch(*n, "scalar");
    switch (r->kind) {
      case Resolved::Kind::kNull:
        out = std::monostate{};
        break;
      case Resolved::Kind::kBool:
        out = r->b;
        break;
      case Resolved::Kind::kInt:
        out = r->i;
        break;
      case Resolved::Kind::kFloat:
        out = r->d;
        break;
      case Resolved::Kind::kString:
        out = n->value;
        break;
    }
    return {};
  }

  Error Decode(const YamlNode* n, StringMap& out) {
    HV_TRY(Visit());
    if (n->kind == YamlNode::Kind::kNull) return {};
    if (n->kind != YamlNode::Kind::kMapping) return Mismatch(*n, "map of text");
    StringMap m;
    std::map<std::string, int, std::less<>> seen;
    for (size_t k = 0; k + 1 < n->children.size(); k += 2) {
      const YamlNode* key = n->children[k];
      HV_TRY(CheckKey(*key, seen));
      std::string value;
      HV_TRY(Decode(n->children[k + 1], value));
      m[key->value] = std::move(value);
    }
    out = std::move(m);
    return {};
  }

  template <class T>
  Error Decode(const YamlNode* n, std::vector<T>& out) {
    HV_TRY(Visit());
    if (n->kind == YamlNode::Kind::kNull) return {};
    if (n->kind != YamlNode::Kind::kSequence) return Mismatch(*n, "list");
    std::vector<T> items;
    items.reserve(n->children.size());
    for (const YamlNode* child : n->children) {
      T item{};
      HV_TRY(Decode(child, item));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }

  template <Record R>
  Error Decode(const YamlNode* n, R& out) {
    HV_TRY(Visit());
    if (n->kind == YamlNode::Kind::kNull) return {};
    if (n->kind != YamlNode::Kind::kMapping) return Mismatch(*n, Shape<R>::kName);
    std::map<std::string, int, std::less<>> seen;
    for (size_t k = 0; k + 1 < n->children.size(); k += 2) {
      const YamlNode* key = n->children[k];
      HV_TRY(CheckKey(*key, seen));
      bool found = false;
      Error err;
      auto field = [&](const char* name, auto& member, Presence) {
        if (found || key->value != name) return;
        found = true;
        err = Decode(n->children[k + 1], member);
      };
      Shape<R>::Fields(field, out);
      if (!found) {
        return Error(fmt::format("yaml: line {}: field {} not found in type {}", key->line, key->value,
                                 Shape<R>::kName));
      }
      HV_TRY(err);
    }
    return {};
  }

 private:
  Error Visit() {
    if (++visited_ > budget_) return Error("yaml: document contains excessive aliasing");
    return {};
  }

  // A mapping key: a scalar, not seen before in the same mapping.
  static Error CheckKey(const YamlNode& key, std::map<std::string, int, std::less<>>& seen) {
    if (key.kind != YamlNode::Kind::kScalar) {
      return Error(fmt::format("yaml: line {}: invalid map key of kind {}", key.line, ShortTag(key)));
    }
    auto [it, inserted] = seen.emplace(key.value, key.line);
    if (!inserted) {
      return Error(fmt::format("yaml: line {}: mapping key \"{}\" already defined at line {}", key.line,
                               key.value, it->second));
    }
    return {};
  }

  // A scalar or null node resolved; nothing for collections and for a tag
  // that does not fit its text.
  static std::optional<Resolved> ScalarOf(const YamlNode& n) {
    if (n.kind == YamlNode::Kind::kSequence || n.kind == YamlNode::Kind::kMapping) return std::nullopt;
    return Resolve(n);
  }

  static Error Mismatch(const YamlNode& n, std::string_view into) {
    if (n.kind == YamlNode::Kind::kScalar) {
      return Error(fmt::format("yaml: line {}: cannot unmarshal {} `{}` into {}", n.line, ShortTag(n),
                               Excerpt(n.value), into));
    }
    return Error(fmt::format("yaml: line {}: cannot unmarshal {} into {}", n.line, ShortTag(n), into));
  }

  size_t budget_;
  size_t visited_ = 0;
};

}  // namespace

}  // namespace internal

Result<Recipe> Parse(std::string_view data) {
  internal::YamlStream stream(data);
  internal::YamlDocument doc;
  auto first = stream.Next(&doc);
  if (!first.ok()) return Wrap(first.error(), "recipespec: parse: ");
  // No document at all: the decoder's end-of-input error.
  if (!*first) return Wrap(Error("EOF"), "recipespec: parse: ");

  Recipe recipe;
  internal::Decoder decoder(doc.arena.size());
  if (Error err = decoder.Decode(doc.root, recipe)) return Wrap(err, "recipespec: parse: ");

  // Anything after the first document, even an empty document or a syntax
  // error, means the file is not one recipe.
  internal::YamlDocument rest;
  auto second = stream.Next(&rest);
  if (!second.ok() || *second) {
    return Error("recipespec: parse: recipe files must contain exactly one YAML document");
  }
  return recipe;
}

Result<Recipe> Load(const std::filesystem::path& path) {
  auto data = ReadFile(path);
  if (!data.ok()) return Wrapf(data.error(), "recipespec: load {}: ", path.string());
  return Parse(*data);
}

}  // namespace hv::recipespec
