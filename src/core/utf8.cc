/*
 * Decodes UTF-8 strictly, one code point at a time. The checker and the repairer both skip ASCII
 * runs first and call DecodeRune only on what follows, which also keeps its need for non-empty
 * input.
 */
#include "core/utf8.h"

namespace hv {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  constexpr std::pair<char32_t, size_t> kBad{kReplacementChar, 1};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  // The smallest code point that needs `len` bytes; anything below it is overlong. C0 AF decodes
  // to 0x2F, under 0x80, and is refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  // Must come before the loop, which reads s[1] to s[len - 1].
  if (len > s.size()) return kBad;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return kBad;
    // Each continuation byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
  return {cp, len};
}

namespace {

// The length of the leading run of ASCII bytes, which need no decoding.
std::size_t AsciiPrefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  for (;;) {
    s.remove_prefix(AsciiPrefix(s));
    if (s.empty()) return true;
    auto [r, n] = DecodeRune(s);
    if (r == kReplacementChar && n == 1) return false;
    s.remove_prefix(n);
  }
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (;;) {
    const std::size_t ascii = AsciiPrefix(s);
    out.append(s.substr(0, ascii));
    s.remove_prefix(ascii);
    if (s.empty()) return out;
    auto [r, n] = DecodeRune(s);
    if (r == kReplacementChar && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, n));
    }
    // A bad byte advances by one only, so decoding resumes at the very next byte.
    s.remove_prefix(n);
  }
}

}  // namespace hv
