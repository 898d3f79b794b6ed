// The gateway client's cached access token and the two questions asked of
// it: may a session open with it, and is it time to trade it for a fresh one
// at a heartbeat. Safe for concurrent use; its lock is never held across a
// call.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "tokens/tokens.h"

namespace hv::gateway::internal {

class TokenCache {
 public:
  // A token counts as expired `margin` before its expiry.
  explicit TokenCache(std::chrono::nanoseconds margin) : margin_(margin) {}

  // The JWT to open a session with at `now`, if the cached one is not
  // expired; nothing when a fresh one must be exchanged first.
  std::optional<std::string> Usable(std::chrono::system_clock::time_point now) const;
  // True when an open session should exchange a fresh token at `now`.
  bool RefreshDue(std::chrono::system_clock::time_point now) const;

  void Store(tokens::AccessToken tok);
  void Drop();
  // The cached token (empty JWT when none).
  tokens::AccessToken Get() const;

 private:
  const std::chrono::nanoseconds margin_;
  mutable std::mutex mu_;
  tokens::AccessToken tok_;
};

}  // namespace hv::gateway::internal
