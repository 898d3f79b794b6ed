#include "app/entry.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <shared_mutex>
#include <string>

#include "agentctrl/agentctrl.h"
#include "app/boot_main.h"
#include "app/config.h"
#include "app/gateway.h"
#include "app/link_main.h"
#include "bridge/bridge.h"
#include "core/file.h"
#include "core/flags.h"
#include "core/log.h"
#include "devicelink/devicelink.h"
#include "devicelink/token_file.h"
#include "platform/interrupt.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "sentry/sentry.h"
#include "shell/shell.h"
#include "ui/service.h"
#include "ui/service_methods.h"
#include "webassets/webassets.h"

#ifndef HV_AGENT_VERSION
#define HV_AGENT_VERSION "0.0.0-dev"
#endif

namespace hv::app {

namespace {

constexpr std::string_view kUsage =
    "hv-agent \xE2\x80\x94 the Halvorn Windows agent\n"
    "\n"
    "Usage:\n"
    "  hv-agent [flags]            run the desktop shell (tray + window)\n"
    "  hv-agent boot [flags]       UI-less local boot: install a recipe and run\n"
    "                              the server, console on stdout (Day 9-10)\n"
    "  hv-agent -version           print the version\n"
    "\n"
    "Run \"hv-agent boot -h\" for boot flags.\n";

void WriteOut(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Where the service's events go: the page bridge once it has started,
// nowhere before and after.
class PageEvents {
 public:
  void Attach(bridge::Server* server) {
    std::unique_lock lock(mu_);
    server_ = server;
  }
  void Emit(std::string_view name, const nlohmann::ordered_json& payload) const {
    std::shared_lock lock(mu_);
    if (server_ != nullptr) server_->Emit(name, payload);
  }
  bool Listening() const {
    std::shared_lock lock(mu_);
    return server_ != nullptr && server_->EventStreams() > 0;
  }

 private:
  mutable std::shared_mutex mu_;
  bridge::Server* server_ = nullptr;  // guarded by mu_
};

// Runs the desktop shell until the user quits: the window shows the page of
// the bridge, entered through a one-time bootstrap address (a new one for
// each window a shell opens anew). The shell calls the service's start-up
// hook when the application starts.
Error RunDesktopShell(const log::Logger& logger, std::string_view version, bridge::Server& page,
                      const std::shared_ptr<ui::AgentService>& service) {
  auto url = page.BootstrapUrl();
  if (!url.ok()) return url.error();
  return shell::Run({.logger = logger,
                     .version = std::string(version),
                     .start_url = *url,
                     .on_start = [&service] { ui::ServiceStartup(service); },
                     .next_url = [&page] { return page.BootstrapUrl(); }});
}

}  // namespace

std::string_view Version() { return HV_AGENT_VERSION; }

std::string_view UsageText() { return kUsage; }

int Main(const std::vector<std::string>& args) {
  if (!args.empty()) {
    const std::string& first = args.front();
    if (first == "boot") {
      return BootMain(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    // Beyond the usage text: linking from a terminal, for hosts without a window.
    if (first == "link") return LinkMain(std::vector<std::string>(args.begin() + 1, args.end()));
    if (first == "unlink") return UnlinkMain(std::vector<std::string>(args.begin() + 1, args.end()));
    if (first == "help" || first == "-h" || first == "--help") {
      WriteOut(stdout, kUsage);
      return 0;
    }
  }

  std::string config_path;
  std::string mode;
  bool headless = false;
  bool version = false;
  FlagSet flags("hv-agent");
  flags.AddString("config", &config_path, platform::DefaultConfigPath().string(), "path to config.json");
  flags.AddString("mode", &mode, "", "override mode: selfhost | managed");
  flags.AddBool("headless", &headless, false, "run without the desktop shell");
  flags.AddBool("version", &version, false, "print version and exit");
  std::string diag;
  switch (flags.Parse(args, &diag)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      WriteOut(stderr, diag);
      return 0;
    case FlagSet::Outcome::kError:
      WriteOut(stderr, diag);
      return 2;
  }

  if (version) {
    WriteOut(stdout, std::string(Version()) + "\n");
    return 0;
  }

  log::Logger logger = log::Logger::ToStderr();
  log::SetDefault(logger);

  std::function<void()> close_sentry = sentry::InitSentry(logger, Version());

  auto cfg = LoadConfig(config_path);
  if (!cfg.ok()) {
    logger.Error("config load failed", {{"err", cfg.error()}});
    return 1;
  }
  if (!mode.empty()) cfg->mode = mode;
  logger.Info("hv-agent starting", {{"version", Version()}, {"mode", cfg->mode}, {"config", config_path}});
  // Creation times of the servers this agent adopts must read as they did
  // for the agent that started them, whatever the wall clock did since.
  platform::KeepBootTimeIn(platform::AgentDataDir());

  auto [interrupt, stop_interrupt] = platform::NotifyInterrupt(Context());

  // The one agent service of the process, in both modes: the gateway's
  // commands and the page's calls both reach it. Its events go to the page
  // bridge once that exists (none are dropped there: the bridge never waits).
  auto page_events = std::make_shared<PageEvents>();
  ui::ServiceOptions service_options;
  service_options.logger = logger;
  service_options.version = std::string(Version());
  service_options.emit = [page_events](std::string_view name, const nlohmann::ordered_json& payload) {
    page_events->Emit(name, payload);
  };
  service_options.page_listens = [page_events] { return page_events->Listening(); };
  // The browser opens only while the window exists ("ui: not configured"
  // otherwise); after an update hand-off the window closes and the entry
  // ends normally, or, without a window, the process ends at once.
  service_options.open_url = [](std::string_view url) { return shell::OpenUrl(url); };
  service_options.update.exit = [] {
    if (shell::RequestQuit()) return;
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  };
  auto service = std::make_shared<ui::AgentService>(std::move(service_options));
  agentctrl::Register(service);
  // Its update checker runs in both modes until the interrupt (without a
  // window an offer is kept; the page of the ui-url file can apply it).
  service->StartUpdateChecker(interrupt);

  // The page bridge, in both modes, so that <data dir>/ui-url leads to the
  // page also on a headless host.
  bridge::Options bridge_options;
  bridge_options.data_dir = platform::AgentDataDir();
  bridge_options.logger = logger;
  if (Error e = MakeDirs(bridge_options.data_dir)) logger.Warn("data directory not created", {{"err", e}});
  bridge::Methods page_methods = ui::PageMethods(*service);
  if (!headless) page_methods.merge(shell::WindowMethods());
  auto page =
      std::make_unique<bridge::Server>(std::move(page_methods), webassets::DistFiles(), bridge_options);
  if (Error e = page->Start()) {
    logger.Error("page bridge failed to start", {{"err", e}});
  } else {
    page_events->Attach(page.get());
  }

  std::unique_ptr<GatewaySession> session = StartGatewaySession(interrupt, logger, Version(), *cfg);
  if (session) {
    service->ReportCurrentState();
    service->SetRelayProbe([s = session.get()] { return s->RelayRunning(); });
  }

  // On the way out: no command runs any more, then the page goes, then the
  // service lets go of its server (which keeps running for the next agent).
  auto shut_down = [&] {
    service->SetRelayProbe(nullptr);
    session.reset();
    agentctrl::Register(nullptr);
    page_events->Attach(nullptr);
    page->Stop();
    service.reset();
    page.reset();
  };

  if (headless) {
    if (session) {
      logger.Info("hv-agent running headless (Ctrl+C to exit)");
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      interrupt.Wait(cv, lk, [] { return false; });
      logger.Info("hv-agent exiting (interrupt)");
    } else {
      // The line above points to the window's Settings; a host without a
      // window links from the terminal.
      if (auto token = devicelink::LoadToken();
          !token.ok() && token.error().Is(devicelink::kErrNoStoredDevice)) {
        logger.Info("to link this PC from a terminal, run: hv-agent link (then start the agent again)");
      }
      logger.Info("hv-agent exiting (headless and not linked: nothing to do)");
    }
    stop_interrupt();
    shut_down();
    close_sentry();
    return 0;
  }

  platform::ReleaseOwnConsole();
  if (Error e = RunDesktopShell(logger, Version(), *page, service)) {
    logger.Error("desktop shell failed", {{"err", e}});
    stop_interrupt();
    shut_down();
    return 1;
  }
  stop_interrupt();
  shut_down();
  close_sentry();
  return 0;
}

}  // namespace hv::app
