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
  // True when an open session should exchange a fresh token at `now`: at a
  // point drawn for each token between the margin and half a margin earlier
  // (less for a token that lives under twice the margin), so that tokens
  // minted together are not all refreshed at the same heartbeat.
  bool RefreshDue(std::chrono::system_clock::time_point now) const;

  // `tok` as minted at `now`; `r` is uniform in [0, 1) and places its
  // refresh.
  void Store(tokens::AccessToken tok, std::chrono::system_clock::time_point now, double r);
  void Drop();
  // The cached token (empty JWT when none).
  tokens::AccessToken Get() const;

 private:
  const std::chrono::nanoseconds margin_;
  mutable std::mutex mu_;
  tokens::AccessToken tok_;
  // How much earlier than the margin tok_ is refreshed.
  std::chrono::nanoseconds early_{0};
};

}  // namespace hv::gateway::internal
