// Left-to-right replacement of regular-expression matches, shared by the two
// token languages (run tokens and configuration tokens).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace hv::recipes::internal {

// Calls on_match(groups) for each non-overlapping match of `re` in `text`,
// leftmost first; groups[0] is the whole match, groups[1..N] the capture
// groups. The answer replaces the match, or leaves it in place when empty.
// The replaced text is never scanned again. `re` must not match the empty
// text.
template <size_t N, class F>
std::string ReplaceMatches(const RE2& re, std::string_view text, F on_match) {
  std::string out;
  out.reserve(text.size());
  std::array<re2::StringPiece, N + 1> groups;
  size_t pos = 0;
  const re2::StringPiece input(text.data(), text.size());
  while (pos < text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
    const auto start = static_cast<size_t>(groups[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    std::optional<std::string> replacement = on_match(groups);
    if (replacement) {
      out += *replacement;
    } else {
      out.append(groups[0].data(), groups[0].size());
    }
    pos = start + groups[0].size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

}  // namespace hv::recipes::internal
