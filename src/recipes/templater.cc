#include "recipes/templater.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/errorf.h"
#include "core/format.h"
#include "core/utf8.h"
#include "recipes/internal/tokens.h"

namespace hv::recipes {

namespace {

const RE2& ConfigToken() {
  static const RE2 kPattern(R"(\$\{([A-Za-z0-9_.\-]+)\})");
  return kPattern;
}

// One code point decoded from UTF-8 at s[i]; a byte that does not start a
// valid sequence (bad continuation, overlong form, surrogate, beyond U+10FFFF)
// counts as U+FFFD and takes one byte.
void AppendUnicodeEscape(std::string& out, char32_t unit) {
  out += fmt::format("\\u{:04X}", static_cast<uint32_t>(unit));
}

// Escapes for a properties file. In a key every space and the separators
// "!", "#", ":" and "=" are escaped; in a value only a leading space is
// (the reader would skip it), and the separators stay as they are.
std::string Escape(std::string_view s, bool is_key) {
  std::string out;
  out.reserve(s.size());
  bool first = true;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeRune(s.substr(i));
    i += len;
    switch (cp) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case ' ':
        out += is_key || first ? "\\ " : " ";
        break;
      case '!':
      case '#':
      case ':':
      case '=':
        if (is_key) out += '\\';
        out += static_cast<char>(cp);
        break;
      default:
        if (cp >= 0x20 && cp <= 0x7E) {
          out += static_cast<char>(cp);
        } else if (cp > 0xFFFF) {
          // Readers of properties files work in UTF-16: a character beyond
          // the Basic Multilingual Plane is its two surrogate halves.
          const char32_t v = cp - 0x10000;
          AppendUnicodeEscape(out, 0xD800 + (v >> 10));
          AppendUnicodeEscape(out, 0xDC00 + (v & 0x3FF));
        } else {
          AppendUnicodeEscape(out, cp);
        }
    }
    first = false;
  }
  return out;
}

}  // namespace

Result<std::string> Expand(std::string_view text, const Values& values) {
  const std::string stripped =
      internal::ReplaceMatches<1>(ConfigToken(), text, [](const auto&) { return std::string(); });
  if (stripped.find("${") != std::string::npos) {
    return Error(fmt::format(
        "write_config: malformed token syntax in {} (substitution-only: tokens are ${{Name}})", Quote(text)));
  }
  std::vector<std::string> unknown;
  std::string out =
      internal::ReplaceMatches<1>(ConfigToken(), text, [&](const auto& g) -> std::optional<std::string> {
        auto it = values.find(std::string(g[1].data(), g[1].size()));
        if (it == values.end()) {
          unknown.emplace_back(g[1].data(), g[1].size());
          return std::nullopt;
        }
        return it->second;
      });
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    return Error(
        fmt::format("write_config: unknown token(s) {} (substitution-only: every ${{Token}} must resolve)",
                    FormatList(unknown)));
  }
  return out;
}

std::string DefaultText(const recipespec::Scalar& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          return fmt::format("{}", v);  // decimal; a real in its shortest exact form
        }
      },
      value);
}

Result<std::string> RenderProperties(std::string_view /*path*/, std::string_view format,
                                     const std::vector<recipespec::ConfigField>& fields,
                                     const Values& values) {
  if (format != "properties")
    return Error(fmt::format("write_config: RenderProperties got format {}", Quote(format)));
  std::string out;
  for (const recipespec::ConfigField& field : fields) {
    auto given = values.find(field.key);
    const std::string raw = given != values.end() ? given->second : DefaultText(field.default_value);
    auto value = Expand(raw, values);
    if (!value.ok()) return Wrapf(value.error(), "field {}: ", field.key);
    out += Escape(field.key, /*is_key=*/true);
    out += '=';
    out += Escape(*value, /*is_key=*/false);
    out += '\n';
  }
  return out;
}

}  // namespace hv::recipes
