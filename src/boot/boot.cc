#include "boot/boot.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "boot/internal/steps.h"
#include "core/cleanup.h"
#include "core/format.h"
#include "recipes/runspec.h"
#include "recipespec/recipespec.h"

namespace hv::boot {

using internal::ProbeLoop;
using internal::QueryPort;
using internal::WaitForStopped;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The run's one output. The console arrives on the process's reader thread,
// progress lines on the run's and the probe's threads; one lock keeps every
// call whole. After close() nothing more is written: a process left running
// after a failed stop must not write into a caller that has moved on.
class Printer {
 public:
  explicit Printer(OutFunc out) : out_(std::move(out)) {}

  void Write(std::string_view text) {
    std::lock_guard lock(mu_);
    if (out_ && !closed_) out_(text);
  }
  void Line(std::string_view text) { Write(std::string(text) + "\n"); }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  OutFunc out_;
  bool closed_ = false;
};

// A ticker in the manner of a timer that fires every `interval`, the first
// time one interval after it is made; ticks that a slow receiver missed are
// dropped rather than delivered in a burst.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds interval) { reset(interval); }

  void reset(std::chrono::nanoseconds interval) {
    interval_ = interval;
    next_ = Clock::now() + interval;
  }

  // Waits for the next tick; false when `ctx` ended first.
  bool Wait(const Context& ctx) {
    auto now = Clock::now();
    if (next_ > now) {
      if (ctx.SleepFor(next_ - now)) return false;
    } else if (ctx.done()) {
      return false;
    }
    next_ += interval_;
    if (auto after = Clock::now(); next_ <= after) next_ = after + interval_;
    return true;
  }

 private:
  std::chrono::nanoseconds interval_{};
  Clock::time_point next_;
};

// A duration rounded to the millisecond, halfway values away from zero.
std::chrono::nanoseconds RoundToMillis(std::chrono::nanoseconds d) {
  constexpr std::chrono::nanoseconds kMillisecond = 1ms;
  if (d < std::chrono::nanoseconds::zero()) return -RoundToMillis(-d);
  auto r = d % kMillisecond;
  return r + r < kMillisecond ? d - r : d + (kMillisecond - r);
}

constexpr std::string_view kFirstPlayerEvent =
    "[boot] event: first_player_connected source=slp confidence=query_only players={}";

}  // namespace

ConsentRequiredError::ConsentRequiredError(std::vector<std::string> consent_urls)
    : ErrorBase("this game's terms require explicit acceptance (" + FormatList(consent_urls) +
                "); read them, then re-run with --accept-eula"),
      consent_urls(std::move(consent_urls)) {}

int64_t internal::QueryPort(const recipespec::Recipe& recipe) {
  const std::string want = recipe.query.port.empty() ? "game" : recipe.query.port;
  for (const auto& p : recipe.ports) {
    if (p.name == want) return p.default_port;
  }
  if (!recipe.ports.empty()) return recipe.ports.front().default_port;
  return 0;
}

void internal::ProbeLoop(const Context& ctx, const std::string& address, const std::string& server_id,
                         ProbeFunc probe, std::chrono::nanoseconds ready_every,
                         std::chrono::nanoseconds player_every, supervisor::Supervisor& sup,
                         const OutFunc& out) {
  if (ready_every <= std::chrono::nanoseconds::zero()) ready_every = kDefaultReadyPollEvery;
  if (player_every <= std::chrono::nanoseconds::zero()) player_every = kDefaultPlayerPollEvery;
  if (!probe) probe = [](const Context& c, std::string_view a) { return slp::Ping(c, a); };
  auto print = [&](const std::string& line) {
    if (out) out(line + "\n");
  };
  auto once = [&]() -> Result<slp::Status> {
    auto [pctx, cancel] = ctx.WithTimeout(kProbeTimeout);
    Result<slp::Status> st = probe(pctx, address);
    cancel();
    return st;
  };

  // Until the first answer: the server is starting; failures mean "not yet".
  Ticker ticker(ready_every);
  std::optional<slp::Status> first;
  while (!first) {
    if (!ticker.Wait(ctx)) return;
    Result<slp::Status> st = once();
    if (ctx.done()) return;
    if (st.ok()) first = std::move(*st);
  }

  print(fmt::format("[boot] ready: SLP online at {} (version {}, {}/{} players, {})", address, first->version,
                    first->online, first->max, FormatDuration(RoundToMillis(first->latency))));
  sup.MarkOnline(server_id, fmt::format("slp: first successful status (version {})", first->version));
  bool first_player_printed = false;
  if (first->online > 0) {
    print(fmt::format("[boot] players: {} online", first->online));
    print(fmt::format(kFirstPlayerEvent, first->online));
    first_player_printed = true;
  }
  int64_t last = first->online;

  ticker.reset(player_every);
  while (ticker.Wait(ctx)) {
    Result<slp::Status> st = once();
    if (ctx.done()) return;
    if (!st.ok() || st->online == last) continue;
    print(fmt::format("[boot] players: {} -> {} (of {})", last, st->online, st->max));
    if (!first_player_printed && last == 0 && st->online > 0) {
      print(fmt::format(kFirstPlayerEvent, st->online));
      first_player_printed = true;
    }
    last = st->online;
  }
}

Error internal::WaitForStopped(const Context& ctx, supervisor::Supervisor& sup, std::string_view server_id) {
  if (sup.State(server_id) == supervisor::State::kStopped) return Error();
  for (;;) {
    std::optional<supervisor::Event> ev = sup.Events().PopFor(ctx, 250ms);
    if (ev) {
      if (ev->server_id == server_id && ev->state == supervisor::State::kStopped) return Error();
      continue;
    }
    if (ctx.done()) return Error("timed out waiting for the server to stop (kill rung should have fired)");
    // The queue drops events while it is full; the state itself is never
    // lost, so look at it too rather than wait for an event that may not come.
    if (sup.State(server_id) == supervisor::State::kStopped) return Error();
  }
}

namespace {

// The recipe file, loaded and validated.
Result<recipespec::Recipe> LoadRecipe(const std::string& path, Printer& printer) {
  Result<recipespec::Recipe> loaded = recipespec::Load(path);
  if (!loaded.ok()) return loaded.error();
  recipespec::Recipe recipe = std::move(*loaded);
  if (Error e = recipe.Validate()) return e;
  printer.Line(fmt::format("[boot] recipe {} ({}) loaded from {}", recipe.id, recipe.name, path));
  return recipe;
}

// A pinned game version replaces the version of every game-server step.
void PinGameVersion(recipespec::Recipe& recipe, const std::string& game_version, Printer& printer) {
  if (game_version.empty()) return;
  auto pin = [&](std::string& version) {
    printer.Line(fmt::format("[boot] version pinned: {} (recipe declared {}; --game-version)", game_version,
                             Quote(version)));
    version = game_version;
  };
  for (auto& step : recipe.install) {
    if (step.mojang_java_server) pin(step.mojang_java_server->version);
    if (step.paper_server) pin(step.paper_server->version);
    if (step.fabric_server) pin(step.fabric_server->version);
  }
}

// Consent is never assumed: without the user's acceptance nothing is
// installed.
Error SettleConsent(const recipespec::Recipe& recipe, bool accepted, Printer& printer) {
  std::vector<std::string> consent_urls;
  for (const auto& step : recipe.install) {
    if (step.accept_eula) consent_urls.push_back(step.accept_eula->consent_url);
  }
  if (!consent_urls.empty() && !accepted) return Error::Make<ConsentRequiredError>(std::move(consent_urls));
  for (const auto& url : consent_urls) {
    printer.Line(fmt::format("[boot] consent: user accepted the terms at {} (--accept-eula)", url));
  }
  return Error();
}

// The directories and values the install and the run tokens see.
recipes::ExecEnv ExecEnvOf(const Options& opts) {
  recipes::ExecEnv env;
  env.server_dir = opts.server_dir;
  env.runtimes_dir = opts.runtimes_dir;
  env.cache_dir = opts.cache_dir;
  env.config_values = opts.config_values;
  env.consent_granted = [accepted = opts.accept_eula](const std::string&) { return accepted; };
  env.on_download = opts.on_download;
  return env;
}

// Installs the recipe; the install fills in what the run tokens need (the
// runtimes it provided, for one).
Error InstallRecipe(const Context& ctx, const Installer& installer, const recipespec::Recipe& recipe,
                    recipes::ExecEnv& env, Printer& printer) {
  printer.Line(fmt::format("[boot] installing into {}", env.server_dir));
  if (Error e = installer.Install(ctx, recipe, env)) return Wrap(e, "install: ");
  printer.Line("[boot] install complete");
  return Error();
}

// The sum of the stop ladder's timeouts.
std::chrono::nanoseconds LadderTotal(const supervisor::Spec& spec) {
  std::chrono::nanoseconds total{0};
  for (const auto& step : spec.stop) total += step.timeout;
  return total;
}

// A supervisor of the run's own, with the caller's clock and scheduler.
std::unique_ptr<supervisor::Supervisor> NewRunSupervisor(std::shared_ptr<supervisor::Launcher> launcher,
                                                         const Options& opts) {
  supervisor::Supervisor::Options sup_opts;
  sup_opts.launcher = std::move(launcher);
  sup_opts.clock = opts.clock;
  sup_opts.scheduler = opts.scheduler;
  return std::make_unique<supervisor::Supervisor>(std::move(sup_opts));
}

// Follows the supervisor's events until the server stops (the empty error),
// crash-loops (an error) or `ctx` ends (nothing), keeping the PC awake while
// the server is in an awake state.
std::optional<Error> FollowEvents(const Context& ctx, supervisor::Supervisor& sup, power::Tracker& tracker,
                                  Printer& printer) {
  for (;;) {
    std::optional<supervisor::Event> ev = sup.Events().Pop(ctx);
    if (ev) {
      tracker.Set(ev->server_id, power::IsAwakeState(supervisor::StateWord(ev->state)));
      printer.Line(fmt::format("[boot] state: {} ({})", supervisor::StateWord(ev->state), ev->detail));
      if (ev->state == supervisor::State::kCrashLooping) {
        return Error("server is crashlooping: " + ev->detail);
      }
      if (ev->state == supervisor::State::kStopped) return Error();
      continue;
    }
    if (ctx.done()) return std::nullopt;
  }
}

// The caller asked for a stop: the stop ladder runs, within the sum of its
// timeouts and some slack, until the server is stopped.
Error StopOnRequest(supervisor::Supervisor& sup, const std::string& server_id,
                    std::chrono::nanoseconds ladder_total, Printer& printer) {
  printer.Write("\n");
  printer.Line("[boot] interrupt: running the graceful stop ladder");
  auto [stop_ctx, cancel_stop] = Context().WithTimeout(kStopBudgetSlack + ladder_total);
  Cleanup end_stop([cancel = cancel_stop] { cancel(); });
  if (Error e = sup.Stop(stop_ctx, server_id)) return Wrap(e, "stop: ");
  if (Error e = WaitForStopped(stop_ctx, sup, server_id)) return e;
  printer.Line("[boot] server stopped");
  return Error();
}

}  // namespace

Error Run(const Context& ctx, const Installer& installer, std::shared_ptr<supervisor::Launcher> launcher,
          Options opts) {
  auto printer = std::make_shared<Printer>(opts.out);
  Cleanup close_printer([printer] { printer->Close(); });

  Result<recipespec::Recipe> loaded = LoadRecipe(opts.recipe_path, *printer);
  if (!loaded.ok()) return loaded.error();
  recipespec::Recipe recipe = std::move(*loaded);
  PinGameVersion(recipe, opts.game_version, *printer);
  if (Error e = SettleConsent(recipe, opts.accept_eula, *printer)) return e;

  recipes::ExecEnv env = ExecEnvOf(opts);
  if (Error e = InstallRecipe(ctx, installer, recipe, env, *printer)) return e;

  // The launch spec, under a supervisor of our own.
  Result<supervisor::Spec> built = recipes::BuildRunSpec(recipe.id, recipe, env);
  if (!built.ok()) return built.error();
  supervisor::Spec spec = std::move(*built);
  if (opts.out) spec.console_writer = [printer](std::string_view text) { printer->Write(text); };
  const std::string server_id = spec.server_id;
  const std::chrono::nanoseconds ladder_total = LadderTotal(spec);
  const std::string exe = spec.exe;
  const std::vector<std::string> args = spec.args;
  auto sup = NewRunSupervisor(std::move(launcher), opts);
  if (auto added = sup->Add(std::move(spec)); !added.ok()) return added.error();

  // Every way out from here gives the hold on the PC's sleep back.
  auto tracker = std::make_unique<power::Tracker>(opts.keeper);
  Cleanup release_awake([&tracker] { tracker->ReleaseAll(); });

  // Stopping is the stop ladder's job, so the launch is bound to a context
  // that never ends.
  printer->Line(fmt::format("[boot] starting: {} {}", exe, FormatList(args)));
  if (Error e = sup->Start(Context(), server_id)) return e;

  // Readiness and player counts by status query, on a thread of its own
  // that ends with the run (declared after the supervisor it uses, so it is
  // joined first).
  auto [probe_ctx, cancel_probe_fn] = ctx.WithCancel();
  CancelFunc cancel_probe = cancel_probe_fn;
  std::jthread probe_thread;
  Cleanup stop_probe([&probe_thread, cancel_probe] {
    cancel_probe();
    if (probe_thread.joinable()) probe_thread.join();
  });
  if (int64_t port = QueryPort(recipe); recipe.query.protocol == "minecraft_slp" && port > 0) {
    supervisor::Supervisor* s = sup.get();
    probe_thread = std::jthread([&opts, &server_id, s, printer, port, pctx = probe_ctx] {
      ProbeLoop(pctx, "127.0.0.1:" + std::to_string(port), server_id, opts.probe, opts.ready_poll_every,
                opts.player_poll_every, *s, [printer](std::string_view text) { printer->Write(text); });
    });
  }

  if (std::optional<Error> ended = FollowEvents(ctx, *sup, *tracker, *printer)) return *ended;
  return StopOnRequest(*sup, server_id, ladder_total, *printer);
}

}  // namespace hv::boot
