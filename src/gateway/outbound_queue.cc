/*
 * Keeps outgoing messages in a bounded deque that producers and consumers share under one mutex.
 * Producers add at the back, or at the front for a retry, and wake one waiter after releasing the
 * lock; consumers take from the front. When space runs out, the message's kind decides what is
 * dropped, and the caller learns that kind.
 */
#include "gateway/outbound_queue.h"

#include <algorithm>

namespace hv::gateway {

using agentgw::v1::AgentToServer;

MessageKind KindOf(const AgentToServer& msg) {
  switch (msg.msg_case()) {
    case AgentToServer::kLogs:
      return MessageKind::kLogBatch;
    case AgentToServer::kStatus:
      return MessageKind::kStateReport;
    case AgentToServer::kResult:
      return MessageKind::kResult;
    default:
      return MessageKind::kOther;
  }
}

// The caller must hold mu_. Each pass scans from the front, so the oldest of a kind goes: c0, r0,
// l0, l1 loses l0. Once all three passes fail, only results can remain, which is why kResult is
// returned unchecked.
std::optional<MessageKind> OutboundQueue::EvictOneLocked() {
  // Log batches give way first, then state reports (and anything else), and
  // a result only when nothing but results is left.
  for (MessageKind victim : {MessageKind::kLogBatch, MessageKind::kOther, MessageKind::kStateReport}) {
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const AgentToServer& m) { return KindOf(m) == victim; });
    if (it != items_.end()) {
      items_.erase(it);
      return victim;
    }
  }
  if (items_.empty()) return std::nullopt;
  items_.pop_front();
  return MessageKind::kResult;
}

std::optional<MessageKind> OutboundQueue::PushEvicting(AgentToServer msg) {
  std::optional<MessageKind> evicted;
  {
    std::lock_guard lock(mu_);
    // With no capacity the new message is itself the one dropped, so its own kind is reported.
    if (capacity_ == 0) return KindOf(msg);
    // Evicting before the push means the new message can never be its own victim.
    if (items_.size() >= capacity_) evicted = EvictOneLocked();
    items_.push_back(std::move(msg));
  }
  cv_.notify_one();
  return evicted;
}

bool OutboundQueue::TryPush(AgentToServer msg) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(msg));
  }
  cv_.notify_one();
  return true;
}

std::optional<MessageKind> OutboundQueue::PutBack(AgentToServer msg) {
  std::optional<MessageKind> evicted;
  {
    std::lock_guard lock(mu_);
    if (capacity_ == 0) return KindOf(msg);
    // Here the push comes first, so the returned message competes too: a log batch put back into a
    // full queue is at the head and is evicted at once.
    items_.push_front(std::move(msg));
    if (items_.size() > capacity_) evicted = EvictOneLocked();
  }
  cv_.notify_one();
  return evicted;
}

std::optional<AgentToServer> OutboundQueue::PopUntil(const Context& ctx,
                                                     std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // A deadline already past skips the wait, yet a message that is already queued is still
  // returned.
  if (until > now) ctx.WaitFor(cv_, lock, until - now, [&] { return !items_.empty(); });
  // An ended context wins over a queued message, which stays in place for a later caller.
  if (items_.empty() || ctx.done()) return std::nullopt;
  AgentToServer out = std::move(items_.front());
  items_.pop_front();
  return out;
}

std::optional<AgentToServer> OutboundQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  AgentToServer out = std::move(items_.front());
  items_.pop_front();
  return out;
}

std::size_t OutboundQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace hv::gateway
