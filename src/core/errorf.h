// Errors from fmt format strings, and an Error's text as a fmt argument.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "core/error.h"

namespace hv {

// A new error from a format string: Errorf("bad port {}", p).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "formatted prefix" + cause text, the cause kept inspectable:
// Wrapf(err, "read config {}: ", path).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace hv

template <>
struct fmt::formatter<hv::Error> : fmt::formatter<std::string_view> {
  auto format(const hv::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
