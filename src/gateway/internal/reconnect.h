// The reconnect loop's decisions between two sessions, kept apart from the
// sessions and from every clock: Client::Run gives them its own times and
// random draws, the reconnect benchmark those of ten thousand simulated
// agents.
#pragma once

#include <chrono>

namespace hv::gateway::internal {

// How one session ended, as far as the next attempt cares.
struct SessionEnd {
  // Before its token exchange and dial.
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point ended;
  // The gateway answered UNAUTHENTICATED (also when wrapped).
  bool unauthenticated = false;
};

struct NextAttempt {
  // The cached access token must not open another session.
  bool drop_token = false;
  // How many waits came before this one since the last healthy session (the
  // log's "attempt" is this plus one).
  int attempt = 0;
  std::chrono::nanoseconds backoff{0};
};

// Jittered exponential backoff whose counter starts again after a session
// that stayed up for kStableSession; the first wait after such a session is
// spread over kFirstRetrySpread.
class Reconnect {
 public:
  Reconnect(std::chrono::nanoseconds base, std::chrono::nanoseconds cap) : base_(base), cap_(cap) {}

  // The wait after `end`; `r` is uniform in [0, 1) and decides its jitter.
  NextAttempt AfterSession(const SessionEnd& end, double r);

 private:
  std::chrono::nanoseconds base_;
  std::chrono::nanoseconds cap_;
  int attempt_ = 0;
};

}  // namespace hv::gateway::internal
