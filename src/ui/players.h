// Player polling: while the mounted server is online, its player list is
// asked for over the Server List Ping on the local machine. Every status goes
// to the service (for the snapshot); the count goes to the gateway when it
// changed or has gone unreported for the re-report interval, and once per
// online period with the first-player flag when players have been connected
// for the sustain time.
//
//   PlayerPoller poller(sink);                 // sink: the service
//   poller.Start("127.0.0.1:25565", "srv-1");  // on "online"
//   poller.Stop();                             // on any other state, before reporting it
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/result.h"
#include "recipespec/recipespec.h"
#include "slp/slp.h"

namespace hv::ui {

// One state report of the poller (the bridge's ReportState arguments).
struct PlayerReport {
  std::string server_id;
  std::string state = "online";
  std::string detail;
  int64_t player_count = 0;
  std::string count_source = "slp";
  bool first_player = false;
  friend bool operator==(const PlayerReport&, const PlayerReport&) = default;
};

// What the poller reports to; the service implements it. Both are called on
// the poller's thread, never after PlayerPoller::Stop has returned.
class PlayerPollSink {
 public:
  virtual ~PlayerPollSink() = default;
  // Every successful poll (applyPlayerStatus bound to the server id).
  virtual void ApplyPlayerStatus(std::string_view server_id, const slp::Status& status) = 0;
  // A count due for the gateway.
  virtual void ReportState(const PlayerReport& report) = 0;
};

using PingFunc = std::function<Result<slp::Status>(const Context& ctx, std::string_view address)>;

// The poller's settings; a missing, zero or negative value takes its default.
struct PlayerPollOptions {
  using Clock = Context::Clock;

  PingFunc ping;                      // default slp::Ping
  Clock::duration interval{};         // 15 s, jittered
  Clock::duration re_report{};        // 300 s
  Clock::duration sustain{};          // 300 s
  Clock::duration ping_timeout{};     // 5 s
  std::optional<log::Logger> logger;  // default: the process-wide logger
  // Injectable for tests: the clock, the wait between polls (returns the
  // context's error when it ended first) and the uniform source in [0, 1).
  std::function<Clock::time_point()> now;
  std::function<Error(const Context& ctx, Clock::duration d)> wait;
  std::function<double()> uniform;
};

inline constexpr std::chrono::seconds kPlayerPollInterval{15};
inline constexpr std::chrono::seconds kPlayerReReport{300};
inline constexpr std::chrono::seconds kPlayerSustain{300};
inline constexpr std::chrono::seconds kPlayerPingTimeout{5};

// d × (0.8 + 0.4 × u): between 80 % and 120 % of d for u in [0, 1).
Context::Clock::duration Jittered(Context::Clock::duration d, double u);
// Jittered with u from the process-wide pseudo-random source.
Context::Clock::duration Jittered(Context::Clock::duration d);

// Polls `address` once at once and then after every jittered interval until
// `ctx` ends (a wait is cut short). A poll whose ping ends after `ctx` ended
// is discarded: no status, no report. Reports go to `sink` for `server_id`.
void RunPlayerPoll(const Context& ctx, std::string_view address, std::string_view server_id,
                   PlayerPollSink& sink, PlayerPollOptions options = {});

// The address to poll for a recipe: "127.0.0.1:<port>" when its query
// protocol is exactly "minecraft_slp" and the port named by the query ("game"
// when empty; else the first port) has a default above 0; none otherwise.
std::optional<std::string> PlayerPollAddress(const recipespec::Recipe& recipe);

// Whether a status changes what the snapshot shows: another count, or
// another list of names (length or any name at the same position).
bool PlayerStatusChanged(int64_t count, const std::vector<std::string>& sample, const slp::Status& status);

// At most one poller on its own thread, between Start and Stop.
class PlayerPoller {
 public:
  explicit PlayerPoller(PlayerPollSink& sink, PlayerPollOptions options = {});
  ~PlayerPoller();  // stops
  PlayerPoller(const PlayerPoller&) = delete;
  PlayerPoller& operator=(const PlayerPoller&) = delete;

  // Starts polling `address` for `server_id` and logs "player poll starting".
  // Returns false (and does nothing) while a poller is already running.
  bool Start(std::string_view address, std::string_view server_id);
  // Ends the running poller, if any, and waits for its thread. A ping in
  // progress is cut short and its answer discarded; once Stop returns the sink
  // hears nothing more from this run, so the service stops the poller before
  // it reports a state other than "online". Call it without holding a lock
  // the sink takes, and never from inside the sink.
  void Stop();
  bool Running() const;

 private:
  class GatedSink;

  PlayerPollSink& sink_;
  PlayerPollOptions options_;
  mutable std::mutex mu_;  // guards the fields below; never held while the sink runs
  std::jthread thread_;
  CancelFunc cancel_;
  std::shared_ptr<GatedSink> gate_;
};

}  // namespace hv::ui
