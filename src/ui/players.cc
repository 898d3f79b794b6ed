/*
 * Polls a game server's player list and decides which answers are worth a report. RunPlayerPoll
 * loops on the caller's thread: each round pings, hands a good status to the sink, lets Account
 * weigh the count, then waits a jittered interval. PlayerPoller runs that loop on its own thread
 * behind a GatedSink, which Stop closes before it cancels and joins. What has been reported is
 * remembered for one run only, so a new Start begins afresh.
 */
#include "ui/players.h"

#include <cmath>
#include <random>

namespace hv::ui {
namespace {

using Clock = Context::Clock;

// One generator serves the whole process; the lock is needed because each draw changes its state
// and pollers may run on several threads.
double ProcessUniform() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

template <class D>
D OrDefault(D value, D fallback) {
  return value > D::zero() ? value : fallback;
}

// Fills in every default of the options.
PlayerPollOptions WithDefaults(PlayerPollOptions o) {
  if (!o.ping) o.ping = [](const Context& ctx, std::string_view addr) { return slp::Ping(ctx, addr); };
  // The type is spelled out because the option and the constant in seconds are different duration
  // types, so D could not be deduced.
  o.interval = OrDefault<Clock::duration>(o.interval, kPlayerPollInterval);
  o.re_report = OrDefault<Clock::duration>(o.re_report, kPlayerReReport);
  o.sustain = OrDefault<Clock::duration>(o.sustain, kPlayerSustain);
  o.ping_timeout = OrDefault<Clock::duration>(o.ping_timeout, kPlayerPingTimeout);
  if (!o.logger) o.logger = log::DefaultLogger();
  if (!o.now) o.now = [] { return Clock::now(); };
  if (!o.wait) o.wait = [](const Context& ctx, Clock::duration d) { return ctx.SleepFor(d); };
  if (!o.uniform) o.uniform = ProcessUniform;
  return o;
}

// The poller's memory for one run.
struct PollMemory {
  // Set at the first poll that saw a player and cleared by a count below 1; a failed ping leaves
  // it alone.
  std::optional<Clock::time_point> first_online;
  // Not reset when the server empties, so the flag goes out at most once per run.
  bool first_player_sent = false;
  bool reported = false;
  int64_t last_count = 0;
  Clock::time_point last_report{};
};

class Poll {
 public:
  Poll(std::string_view address, std::string_view server_id, PlayerPollSink& sink, const PlayerPollOptions& o)
      : address_(address), server_id_(server_id), sink_(sink), o_(o) {}

  void Once(const Context& ctx) {
    auto [ping_ctx, cancel] = ctx.WithTimeout(o_.ping_timeout);
    Result<slp::Status> status = o_.ping(ping_ctx, address_);
    cancel();
    if (!status.ok()) return;
    // The server stopped (or was unmounted) while the ping ran: its answer
    // must not bring an "online" report after the stop.
    if (ctx.done()) return;
    sink_.ApplyPlayerStatus(server_id_, *status);
    Account(status->online);
  }

 private:
  // With the default times and two players seen from 30 s on, the changed count is reported at 30
  // s, the first-player flag at 330 s, and the unchanged count again at 630 s.
  void Account(int64_t n) {
    const Clock::time_point t = o_.now();
    if (n < 1) {
      mem_.first_online.reset();
    } else if (!mem_.first_online) {
      mem_.first_online = t;
    }
    const bool first_player =
        !mem_.first_player_sent && mem_.first_online && t - *mem_.first_online >= o_.sustain;
    bool due = true;
    // Until something has been reported the count stays due; otherwise an initial 0 would match
    // last_count and be held back.
    if (mem_.reported && n == mem_.last_count) due = t - mem_.last_report >= o_.re_report;
    if (!due && !first_player) return;

    PlayerReport report;
    report.server_id = server_id_;
    report.player_count = n;
    report.first_player = first_player;
    sink_.ReportState(report);
    if (first_player) {
      mem_.first_player_sent = true;
      // Jittered polls rarely land on whole seconds: 300.6 s is logged as 301 s.
      const auto sustained = std::chrono::round<std::chrono::seconds>(t - *mem_.first_online);
      o_.logger->Info("event: first_player_connected", {{"server", server_id_},
                                                        {"players", n},
                                                        {"source", "slp"},
                                                        {"confidence", "query_only"},
                                                        {"sustained", sustained}});
    }
    // A first-player report also restarts the re-report interval.
    mem_.reported = true;
    mem_.last_count = n;
    mem_.last_report = t;
  }

  std::string address_;
  std::string server_id_;
  PlayerPollSink& sink_;
  // Refers to the caller's options, which must outlive this object; RunPlayerPoll declares them
  // first.
  const PlayerPollOptions& o_;
  PollMemory mem_;
};

}  // namespace

Clock::duration Jittered(Clock::duration d, double u) {
  // The product is a floating-point duration, cut back to whole clock ticks: 15 s with u = 0.25
  // gives 15 × 0.9 = 13.5 s.
  return std::chrono::duration_cast<Clock::duration>(d * (0.8 + 0.4 * u));
}

Clock::duration Jittered(Clock::duration d) { return Jittered(d, ProcessUniform()); }

void RunPlayerPoll(const Context& ctx, std::string_view address, std::string_view server_id,
                   PlayerPollSink& sink, PlayerPollOptions options) {
  const PlayerPollOptions o = WithDefaults(std::move(options));
  Poll poll(address, server_id, sink, o);
  while (!ctx.done()) {
    poll.Once(ctx);
    // An error from the wait means the context ended, so the loop leaves without another ping.
    if (o.wait(ctx, Jittered(o.interval, o.uniform()))) return;
  }
}

std::optional<std::string> PlayerPollAddress(const recipespec::Recipe& recipe) {
  if (recipe.query.protocol != "minecraft_slp") return std::nullopt;
  const std::string name = recipe.query.port.empty() ? "game" : recipe.query.port;
  int64_t port = 0;
  auto it = std::find_if(recipe.ports.begin(), recipe.ports.end(),
                         [&](const recipespec::Port& p) { return p.name == name; });
  if (it != recipe.ports.end()) {
    // A port found by name is final: if its default is 0 the result is empty, even when the first
    // port has a usable one.
    port = it->default_port;
  } else if (!recipe.ports.empty()) {
    port = recipe.ports.front().default_port;
  }
  if (port <= 0) return std::nullopt;
  return "127.0.0.1:" + std::to_string(port);
}

bool PlayerStatusChanged(int64_t count, const std::vector<std::string>& sample, const slp::Status& status) {
  // Order counts: "a", "b" against "b", "a" is a change.
  return status.online != count || status.players != sample;
}

// Hands the poller's calls on to the service until closed; Close waits for a
// call in progress, so nothing arrives after it.
class PlayerPoller::GatedSink : public PlayerPollSink {
 public:
  explicit GatedSink(PlayerPollSink& inner) : inner_(inner) {}

  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void ApplyPlayerStatus(std::string_view server_id, const slp::Status& status) override {
    std::lock_guard lock(mu_);
    if (open_) inner_.ApplyPlayerStatus(server_id, status);
  }
  void ReportState(const PlayerReport& report) override {
    std::lock_guard lock(mu_);
    if (open_) inner_.ReportState(report);
  }

 private:
  PlayerPollSink& inner_;
  std::mutex mu_;  // held while the service hears a call
  bool open_ = true;
};

PlayerPoller::PlayerPoller(PlayerPollSink& sink, PlayerPollOptions options)
    : sink_(sink), options_(std::move(options)) {}

// The jthread's own stop request would not end the loop, which watches only its context, so Stop
// has to cancel it first.
PlayerPoller::~PlayerPoller() { Stop(); }

bool PlayerPoller::Start(std::string_view address, std::string_view server_id) {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return false;
  auto [ctx, cancel] = Context().WithCancel();
  cancel_ = cancel;
  gate_ = std::make_shared<GatedSink>(sink_);
  log::Logger logger = options_.logger ? *options_.logger : log::DefaultLogger();
  logger.Info("player poll starting", {{"server", server_id}, {"addr", address}});
  // The thread gets its own strings, since the views may not outlive this call, and shares
  // ownership of the gate.
  thread_ = std::jthread([ctx = ctx, gate = gate_, addr = std::string(address), id = std::string(server_id),
                          options = options_] { RunPlayerPoll(ctx, addr, id, *gate, options); });
  return true;
}

// The fields are moved out under the lock and the join happens outside it, so Running and Start
// need not wait for the thread. A repeated Stop finds nothing left to do.
void PlayerPoller::Stop() {
  std::jthread thread;
  CancelFunc cancel;
  std::shared_ptr<GatedSink> gate;
  {
    std::lock_guard lock(mu_);
    thread = std::move(thread_);
    cancel = std::move(cancel_);
    gate = std::move(gate_);
  }
  // Closing first waits for a sink call in progress and drops later ones; cancelling then cuts
  // short the ping or wait, without which the join would not return.
  if (gate) gate->Close();
  if (cancel) cancel();
  if (thread.joinable()) thread.join();
}

bool PlayerPoller::Running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

}  // namespace hv::ui
