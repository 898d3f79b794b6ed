// The gateway client's outbound queue: a small FIFO of AgentToServer
// messages shared by all sessions. State reports and command results must get
// through; when the queue is full they make room by evicting the oldest log
// batch, else the oldest state report, and a command result only when the
// queue holds nothing but results. Log batches are queued only when there is
// room. A message whose send failed goes back to the head.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "agentgw/v1/agent.pb.h"
#include "core/context.h"

namespace hv::gateway {

// Which arm a queued message carries, as far as eviction cares.
enum class MessageKind { kLogBatch, kStateReport, kResult, kOther };
MessageKind KindOf(const agentgw::v1::AgentToServer& msg);

class OutboundQueue {
 public:
  explicit OutboundQueue(std::size_t capacity) : capacity_(capacity) {}
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // Queues a message that must get through, evicting by the rule above when
  // full. Returns the kind of the evicted message, if one was.
  std::optional<MessageKind> PushEvicting(agentgw::v1::AgentToServer msg);
  // Queues when there is room; false when full (the caller drops it).
  bool TryPush(agentgw::v1::AgentToServer msg);
  // Puts a message back at the head (its send failed); evicts by the rule
  // above if that overfills the queue.
  std::optional<MessageKind> PutBack(agentgw::v1::AgentToServer msg);

  // The oldest message, waiting until `until` or the end of `ctx`.
  std::optional<agentgw::v1::AgentToServer> PopUntil(const Context& ctx,
                                                     std::chrono::steady_clock::time_point until);
  std::optional<agentgw::v1::AgentToServer> TryPop();

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<MessageKind> EvictOneLocked();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<agentgw::v1::AgentToServer> items_;
};

}  // namespace hv::gateway
