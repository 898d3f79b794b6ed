/*
 * Turns the end of one session into the wait before the next: a session that lasted kStableSession
 * resets the counter and draws from the wide spread, a shorter one backs off by the counter.
 */
#include "gateway/internal/reconnect.h"

#include <algorithm>

#include "gateway/gwclient.h"

namespace hv::gateway::internal {

namespace {

// Uniform between the shortest jittered first wait and kFirstRetrySpread
// (never beyond the cap, never narrower than the jitter).
std::chrono::nanoseconds SpreadFirstWait(std::chrono::nanoseconds base, std::chrono::nanoseconds cap,
                                         double r) {
  const std::chrono::nanoseconds shortest = JitteredBackoff(base, cap, 0, 0.0);
  // The outer max keeps the range from turning negative: a 1 s base ends at 30 s, a 40 s base at
  // its own 50 s.
  const std::chrono::nanoseconds longest =
      std::max(JitteredBackoff(base, cap, 0, 1.0),
               std::min(std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstRetrySpread), cap));
  return shortest + std::chrono::nanoseconds(
                        static_cast<int64_t>(static_cast<double>((longest - shortest).count()) * r));
}

}  // namespace

NextAttempt Reconnect::AfterSession(const SessionEnd& end, double r) {
  const bool healthy = end.ended - end.started >= kStableSession;
  if (healthy) attempt_ = 0;
  NextAttempt next;
  next.drop_token = end.unauthenticated;
  next.attempt = attempt_;
  next.backoff = healthy ? SpreadFirstWait(base_, cap_, r) : JitteredBackoff(base_, cap_, attempt_, r);
  // Counted after use, so the wait following this one reports the next number.
  ++attempt_;
  return next;
}

}  // namespace hv::gateway::internal
