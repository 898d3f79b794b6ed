// One local boot run: a recipe file is loaded and validated, consent is
// settled, the recipe is installed into a server directory, its launch
// spec is handed to a supervisor, and the server runs in the
// foreground until it stops, crash-loops or the caller's context is
// cancelled (Ctrl+C or a typed "stop"), in which case the stop ladder runs.
// Progress lines beginning with "[boot]" and the server's console go to one
// output; the PC is kept awake while the server is in an awake state.
//
//   boot::Options o{.recipe_path = "r.yaml", .ServerDir = "/srv/mc", ...};
//   o.Out = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); };
//   Error e = boot::Run(interrupt, engine, std::make_shared<supervisor::ExecLauncher>(), o);
//   if (e.As<boot::ConsentRequiredError>()) ...   // exit status 3
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "power/power.h"
#include "recipes/engine.h"
#include "slp/slp.h"
#include "supervisor/supervisor.h"

namespace hv::boot {

// The status query: the Server List Ping by default.
using ProbeFunc = std::function<Result<slp::Status>(const Context& ctx, std::string_view address)>;

// Where progress lines and the server's console go. Each call carries whole
// lines; Run serialises the calls.
using OutFunc = std::function<void(std::string_view text)>;

// Installs a recipe into a server directory; the recipe engine is one.
using Installer = recipes::Installer;

inline constexpr std::chrono::seconds kDefaultReadyPollEvery{2};
inline constexpr std::chrono::seconds kDefaultPlayerPollEvery{15};
// Every status query gets this long.
inline constexpr std::chrono::seconds kProbeTimeout{5};
// Added to the sum of the ladder's timeouts to give the whole stop its budget.
inline constexpr std::chrono::seconds kStopBudgetSlack{10};

struct Options {
  std::string recipe_path;   // recipe file
  std::string server_dir;    // absolute server directory
  std::string runtimes_dir;  // managed runtimes directory
  std::string cache_dir;     // shared cache directory
  bool accept_eula = false;  // the user accepted the game's terms on the command line
  // Configuration values for the install and the run tokens.
  std::map<std::string, std::string> config_values;
  std::string game_version;  // version to pin, or empty
  ProbeFunc probe;           // default: slp::Ping
  // Probe interval until the first answer; 2 s when not positive.
  std::chrono::nanoseconds ready_poll_every{0};
  // Probe interval afterwards; 15 s when not positive.
  std::chrono::nanoseconds player_poll_every{0};
  OutFunc out;  // progress lines and the console; discarded when absent
  // Told how each download of the install advances; nobody is when absent.
  install::DownloadProgressFunc on_download;
  // The sleep keeper behind the run's tracker; the system keeper when absent.
  std::shared_ptr<power::Keeper> keeper;
  // The supervisor's clock and timer scheduler (its crash policy's restart
  // delays); the real ones when absent.
  supervisor::ClockFunc clock;
  supervisor::SchedulerFunc scheduler;
};

// The recipe asks for consent to terms the user has not accepted.
class ConsentRequiredError : public ErrorBase {
 public:
  explicit ConsentRequiredError(std::vector<std::string> consent_urls);

  std::vector<std::string> consent_urls;
};

// The whole run; see the file comment. Returns the empty error once the
// server has stopped (after a cancellation of `ctx`, or when the supervisor
// reports a stop), an error on a crash loop or any earlier failure, and a
// ConsentRequiredError before anything is installed when consent is missing.
Error Run(const Context& ctx, const Installer& installer, std::shared_ptr<supervisor::Launcher> launcher,
          Options opts);

}  // namespace hv::boot
