#include "gateway/internal/token_cache.h"

namespace hv::gateway::internal {

std::optional<std::string> TokenCache::Usable(std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (tok_.jwt.empty() || tok_.Expired(now, margin_)) return std::nullopt;
  return tok_.jwt;
}

bool TokenCache::RefreshDue(std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(mu_);
  return tok_.jwt.empty() || tok_.Expired(now, margin_);
}

void TokenCache::Store(tokens::AccessToken tok) {
  std::lock_guard lock(mu_);
  tok_ = std::move(tok);
}

void TokenCache::Drop() {
  std::lock_guard lock(mu_);
  tok_ = tokens::AccessToken{};
}

tokens::AccessToken TokenCache::Get() const {
  std::lock_guard lock(mu_);
  return tok_;
}

}  // namespace hv::gateway::internal
