// Ten thousand linked agents when the gateway goes away: a discrete-event
// simulation over virtual time in which every agent makes the gateway
// client's own decisions: the reconnect loop's waits and token drops
// (gateway::internal::Reconnect), and whether a session may open with the
// cached access token or an open session must refresh it at a heartbeat
// (gateway::internal::TokenCache). The clocks are the simulation's; the
// random source is a seeded generator, or the constant 0.5 for the same run
// without jitter. No sockets: an attempt either opens a session or is
// refused at once, a token exchange is answered at once.
//
// Every agent starts with a session that has been up for at least 30 s and a
// token minted at a random time within its life. At time 0 every session
// ends, and:
//   outage    the gateway is down for --outage-s (120) and then takes all;
//   limited   the gateway is back at once but opens --accept-per-s (500) new
//             sessions a second and refuses the rest;
//   tokens    every access token stops being valid at once: the gateway ends
//             every session with UNAUTHENTICATED, the agents exchange anew
//             and the new tokens live --token-life-s (3600); the run goes on
//             until they are refreshed.
//
// For each it prints the peak and the 99th percentile of connection attempts
// and token exchanges per second (the percentile over the seconds in which at
// least one happened) and the time until 99 % of the agents are connected
// again, beside the goals:
//   no second sees more than 5 % of the agents attempting or exchanging;
//   99 % back within 60 s of the gateway taking sessions again (outage,
//   tokens), within three times the fastest possible time (limited: the
//   agents divided by the sessions a second).
//
//   <build>/bench/reconnect_herd/reconnect_herd_bench [--agents 10000] [--seed 1]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "gateway/gwclient.h"
#include "gateway/internal/reconnect.h"
#include "gateway/internal/token_cache.h"

namespace {

using namespace std::chrono_literals;
using hv::gateway::internal::NextAttempt;
using hv::gateway::internal::Reconnect;
using hv::gateway::internal::SessionEnd;
using hv::gateway::internal::TokenCache;
using Nanos = std::chrono::nanoseconds;

constexpr Nanos kBackoffBase = 1s;
constexpr Nanos kBackoffCap = 5min;
constexpr Nanos kHeartbeat = 30s;

struct Options {
  int agents = 10000;
  uint64_t seed = 1;
  int64_t outage_s = 120;
  int accept_per_s = 500;
  int64_t token_life_s = 3600;
};

enum class Scenario { kOutage, kLimited, kTokens };

std::string_view ScenarioWord(Scenario s) {
  switch (s) {
    case Scenario::kOutage:
      return "outage";
    case Scenario::kLimited:
      return "limited";
    case Scenario::kTokens:
      return "tokens";
  }
  return "";
}

// Virtual time is nanoseconds since the moment every session ended; the
// agents' clocks are fixed points plus it.
std::chrono::steady_clock::time_point Mono(Nanos t) { return std::chrono::steady_clock::time_point(10h + t); }
std::chrono::system_clock::time_point Wall(Nanos t) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(2'000'000'000) + t);
}

struct Agent {
  Reconnect reconnect{kBackoffBase, kBackoffCap};
  TokenCache tokens{hv::gateway::kTokenMargin};
  bool connected = false;
  Nanos started{0};      // of the session or attempt under way
  uint32_t session = 0;  // numbers the sessions, so a closed one's heartbeats are let go
};

enum class EventKind { kAttempt, kHeartbeat };

struct Event {
  Nanos at;
  uint64_t order;  // ties keep the order they were scheduled in
  uint32_t agent;
  uint32_t session;
  EventKind kind;
  bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
};

// Counts per second of virtual time.
struct PerSecond {
  std::vector<int> counts;
  void Add(Nanos t) {
    const auto s = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(t).count());
    if (s >= counts.size()) counts.resize(s + 1, 0);
    ++counts[s];
  }
  // From second `from` on.
  int Peak(Nanos from = Nanos{0}) const {
    const auto first =
        static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(from).count());
    return first >= counts.size()
               ? 0
               : *std::max_element(counts.begin() + static_cast<std::ptrdiff_t>(first), counts.end());
  }
  // Over the seconds in which at least one happened.
  int P99() const {
    std::vector<int> busy;
    for (int c : counts) {
      if (c > 0) busy.push_back(c);
    }
    if (busy.empty()) return 0;
    std::sort(busy.begin(), busy.end());
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(busy.size())));
    return busy[std::max<std::size_t>(rank, 1) - 1];
  }
  long Total() const {
    long n = 0;
    for (int c : counts) n += c;
    return n;
  }
};

struct Figures {
  PerSecond attempts;
  PerSecond exchanges;
  std::optional<Nanos> back99;
  std::optional<Nanos> back_all;
};

class Simulation {
 public:
  Simulation(const Options& opt, Scenario scenario, bool jitter)
      : opt_(opt), scenario_(scenario), jitter_(jitter), random_(opt.seed) {}

  Figures Run() {
    SetUp();
    while (!events_.empty()) {
      Event e = events_.top();
      events_.pop();
      if (e.kind == EventKind::kAttempt) {
        Attempt(e.agent, e.at);
      } else {
        Heartbeat(e.agent, e.session, e.at);
      }
    }
    return std::move(figures_);
  }

 private:
  // Sessions up for a while and tokens minted at random within their life;
  // then every session ends at time 0.
  void SetUp() {
    horizon_ = scenario_ == Scenario::kTokens ? std::chrono::seconds(opt_.token_life_s) + 30min : 4h;
    std::mt19937_64 past(opt_.seed ^ 0x9e3779b97f4a7c15ULL);
    const Nanos life = std::chrono::seconds(opt_.token_life_s);
    std::uniform_int_distribution<int64_t> up_for(30, 3600);
    std::uniform_int_distribution<int64_t> minted_ago(
        0,
        std::max<int64_t>(
            0,
            std::chrono::duration_cast<std::chrono::seconds>(life - 2 * hv::gateway::kTokenMargin).count()));
    for (int i = 0; i < opt_.agents; ++i) {
      Agent& a = agents_.emplace_back();
      a.connected = true;
      a.started = -std::chrono::seconds(up_for(past));
      const Nanos minted = -std::chrono::seconds(minted_ago(past));
      a.tokens.Store(Mint(minted), Wall(minted), Random());
    }
    connected_ = opt_.agents;
    for (uint32_t i = 0; i < agents_.size(); ++i) Ended(i, 0s, scenario_ == Scenario::kTokens);
  }

  hv::tokens::AccessToken Mint(Nanos at) const {
    return hv::tokens::AccessToken{"jwt", Wall(at) + std::chrono::seconds(opt_.token_life_s), 0s};
  }

  double Random() { return jitter_ ? std::uniform_real_distribution<double>(0.0, 1.0)(random_) : 0.5; }

  void Schedule(Nanos at, uint32_t agent, EventKind kind) {
    events_.push(Event{at, order_++, agent, agents_[agent].session, kind});
  }

  bool TakesSessions(Nanos t) {
    if (scenario_ == Scenario::kOutage && t < std::chrono::seconds(opt_.outage_s)) return false;
    if (scenario_ != Scenario::kLimited) return true;
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(t).count();
    if (second != limit_second_) {
      limit_second_ = second;
      opened_this_second_ = 0;
    }
    if (opened_this_second_ >= opt_.accept_per_s) return false;
    ++opened_this_second_;
    return true;
  }

  bool AnswersExchanges(Nanos t) const {
    return scenario_ != Scenario::kOutage || t >= std::chrono::seconds(opt_.outage_s);
  }

  // What Client::Run does when a session (or an attempt at one) ends.
  void Ended(uint32_t i, Nanos t, bool unauthenticated) {
    Agent& a = agents_[i];
    if (a.connected) {
      a.connected = false;
      --connected_;
    }
    ++a.session;
    const NextAttempt next = a.reconnect.AfterSession(
        SessionEnd{.started = Mono(a.started), .ended = Mono(t), .unauthenticated = unauthenticated},
        Random());
    if (next.drop_token) a.tokens.Drop();
    if (t + next.backoff < horizon_) Schedule(t + next.backoff, i, EventKind::kAttempt);
  }

  // One session attempt, as Client::RunSession makes it.
  void Attempt(uint32_t i, Nanos t) {
    Agent& a = agents_[i];
    a.started = t;
    if (!a.tokens.Usable(Wall(t))) {
      figures_.exchanges.Add(t);
      if (!AnswersExchanges(t)) return Ended(i, t, false);
      a.tokens.Store(Mint(t), Wall(t), Random());
    }
    figures_.attempts.Add(t);
    if (!TakesSessions(t)) return Ended(i, t, false);
    a.connected = true;
    ++a.session;
    ++connected_;
    if (!figures_.back99 && connected_ * 100 >= opt_.agents * 99) figures_.back99 = t;
    if (!figures_.back_all && connected_ == opt_.agents) figures_.back_all = t;
    Schedule(t + kHeartbeat, i, EventKind::kHeartbeat);
  }

  // The sender's heartbeat: the token is refreshed when it is due.
  void Heartbeat(uint32_t i, uint32_t session, Nanos t) {
    Agent& a = agents_[i];
    if (!a.connected || a.session != session) return;
    if (a.tokens.RefreshDue(Wall(t))) {
      figures_.exchanges.Add(t);
      a.tokens.Store(Mint(t), Wall(t), Random());
    }
    if (t + kHeartbeat < horizon_) Schedule(t + kHeartbeat, i, EventKind::kHeartbeat);
  }

  const Options opt_;
  const Scenario scenario_;
  const bool jitter_;
  std::mt19937_64 random_;
  std::deque<Agent> agents_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  uint64_t order_ = 0;
  int connected_ = 0;
  Nanos horizon_{0};
  int64_t limit_second_ = -1;
  int opened_this_second_ = 0;
  Figures figures_;
};

std::string Seconds(const std::optional<Nanos>& t) {
  if (!t) return "never";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(*t).count());
  return buf;
}

// When the gateway takes sessions again.
Nanos Returns(const Options& opt, Scenario s) {
  return s == Scenario::kOutage ? std::chrono::seconds(opt.outage_s) : Nanos{0};
}

// The time by which 99 % should be back, from time 0. After an outage: the
// wait that follows the one under way when the gateway returns, at its
// longest, so that every agent is back at its next attempt; with a limited
// gateway: three times the agents divided by the sessions a second; else a
// minute.
Nanos BackGoal(const Options& opt, Scenario s) {
  switch (s) {
    case Scenario::kOutage: {
      Nanos elapsed{0};
      int attempt = 0;
      while (elapsed + hv::gateway::JitteredBackoff(kBackoffBase, kBackoffCap, attempt, 0.5) <=
             Returns(opt, s)) {
        elapsed += hv::gateway::JitteredBackoff(kBackoffBase, kBackoffCap, attempt++, 0.5);
      }
      return Returns(opt, s) + hv::gateway::JitteredBackoff(kBackoffBase, kBackoffCap, attempt + 1, 1.0);
    }
    case Scenario::kLimited:
      return std::chrono::seconds(3 * opt.agents / std::max(opt.accept_per_s, 1));
    case Scenario::kTokens:
      return 60s;
  }
  return 0s;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* v = argv[i + 1];
    if (std::strcmp(argv[i], "--agents") == 0) opt.agents = std::atoi(v);
    if (std::strcmp(argv[i], "--seed") == 0) opt.seed = std::strtoull(v, nullptr, 10);
    if (std::strcmp(argv[i], "--outage-s") == 0) opt.outage_s = std::atoll(v);
    if (std::strcmp(argv[i], "--accept-per-s") == 0) opt.accept_per_s = std::atoi(v);
    if (std::strcmp(argv[i], "--token-life-s") == 0) opt.token_life_s = std::atoll(v);
  }
  const int herd_goal = std::max(opt.agents / 20, 1);
  std::printf(
      "%d agents; backoff %lld s doubling to %lld s; outage %lld s; limited gateway %d sessions/s; "
      "tokens live %lld s\n",
      opt.agents, static_cast<long long>(kBackoffBase / 1s), static_cast<long long>(kBackoffCap / 1s),
      static_cast<long long>(opt.outage_s), opt.accept_per_s, static_cast<long long>(opt.token_life_s));
  std::printf(
      "goals: attempts/s once the gateway takes sessions (att.up) and exchanges/s (exch.peak) <= %d "
      "(5 %% of the agents); 99 %% back by the goal\n",
      herd_goal);
  std::printf("%-8s %-6s %9s %9s %9s %9s %9s %9s %9s %10s %10s %10s\n", "scenario", "jitter", "att.peak",
              "att.p99", "att.up", "att.all", "exch.peak", "exch.p99", "exch.10m", "99%back", "goal",
              "all back");
  for (Scenario s : {Scenario::kOutage, Scenario::kLimited, Scenario::kTokens}) {
    for (bool jitter : {true, false}) {
      Figures f = Simulation(opt, s, jitter).Run();
      std::printf("%-8s %-6s %9d %9d %9d %9ld %9d %9d %9d %10s %10s %10s\n",
                  std::string(ScenarioWord(s)).c_str(), jitter ? "yes" : "no", f.attempts.Peak(),
                  f.attempts.P99(), f.attempts.Peak(Returns(opt, s)), f.attempts.Total(), f.exchanges.Peak(),
                  f.exchanges.P99(), f.exchanges.Peak(10min), Seconds(f.back99).c_str(),
                  Seconds(BackGoal(opt, s)).c_str(), Seconds(f.back_all).c_str());
    }
  }
  std::printf(
      "att.up: the peak from the moment the gateway takes sessions again; exch.10m: the peak from 10 minutes "
      "on (the tokens' refresh)\n");
  return 0;
}
