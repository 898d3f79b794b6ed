// A collaborator that callers may set, with a default built when they did not.
//
//   auto client = ConfiguredOr(this->client, [&] { return MojangClient::Default(cache_dir); });
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace hv {

// Returns `configured` when it is set; otherwise what `make_default` returns,
// which is either a shared pointer to something usable as a T or a T itself.
template <class T, class MakeDefault>
std::shared_ptr<const T> ConfiguredOr(const std::shared_ptr<const T>& configured,
                                      MakeDefault&& make_default) {
  if (configured) return configured;
  using Made = std::invoke_result_t<MakeDefault>;
  if constexpr (std::is_convertible_v<Made, std::shared_ptr<const T>>) {
    return std::forward<MakeDefault>(make_default)();
  } else {
    return std::make_shared<const T>(std::forward<MakeDefault>(make_default)());
  }
}

}  // namespace hv
