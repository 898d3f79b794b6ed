// UTF-8 decoding shared by everything that reads text from outside.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace hv {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at the front of `s` (not empty): its value and
// length in bytes. A byte that does not start a well-formed sequence (cut
// short, overlong, a surrogate, beyond U+10FFFF) gives U+FFFD and length 1;
// an encoded U+FFFD has length 3, so the two stay apart.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Whether all of `s` is well-formed UTF-8.
bool ValidUtf8(std::string_view s);

// `s` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace hv
