/*
 * Answers both questions from one stored token: Store draws a refresh lead once per token, and
 * RefreshDue adds it to the margin, so a refresh falls due no later than Usable starts refusing.
 */
#include "gateway/internal/token_cache.h"

#include <algorithm>

namespace hv::gateway::internal {

std::optional<std::string> TokenCache::Usable(std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (tok_.jwt.empty() || tok_.Expired(now, margin_)) return std::nullopt;
  return tok_.jwt;
}

bool TokenCache::RefreshDue(std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(mu_);
  return tok_.jwt.empty() || tok_.Expired(now, margin_ + early_);
}

void TokenCache::Store(tokens::AccessToken tok, std::chrono::system_clock::time_point now, double r) {
  // The life beyond the margin, of which the refresh may take up to half,
  // and never more than half a margin.
  const std::chrono::nanoseconds beyond = tok.expires_at - (now + tok.server_time_offset) - margin_;
  // With a 10 min margin, 15 min of life leaves 5 min beyond it and a 2.5 min window; a life under
  // the margin gives zero, not a negative lead.
  const std::chrono::nanoseconds window = std::clamp(beyond / 2, std::chrono::nanoseconds{0}, margin_ / 2);
  std::lock_guard lock(mu_);
  tok_ = std::move(tok);
  early_ = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(window.count()) * r));
}

void TokenCache::Drop() {
  std::lock_guard lock(mu_);
  tok_ = tokens::AccessToken{};
  early_ = std::chrono::nanoseconds{0};
}

tokens::AccessToken TokenCache::Get() const {
  std::lock_guard lock(mu_);
  return tok_;
}

}  // namespace hv::gateway::internal
