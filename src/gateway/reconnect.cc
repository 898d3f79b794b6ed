#include "gateway/internal/reconnect.h"

#include "gateway/gwclient.h"

namespace hv::gateway::internal {

NextAttempt Reconnect::AfterSession(const SessionEnd& end, double r) {
  if (end.ended - end.started >= kStableSession) attempt_ = 0;
  NextAttempt next;
  next.drop_token = end.unauthenticated;
  next.attempt = attempt_;
  next.backoff = JitteredBackoff(base_, cap_, attempt_, r);
  ++attempt_;
  return next;
}

}  // namespace hv::gateway::internal
