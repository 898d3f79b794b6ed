// A whole number from the environment, for the agent's few test knobs.
// Not for use outside src/ui.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace hv::ui {

// $name as a whole decimal number from `min` to `max`; none when it is
// unset, empty or anything else.
inline std::optional<int64_t> EnvWholeNumber(const char* name, int64_t min, int64_t max) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return std::nullopt;
  int64_t value = 0;
  const char* end = env + std::strlen(env);
  auto [ptr, ec] = std::from_chars(env, end, value);
  if (ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace hv::ui
