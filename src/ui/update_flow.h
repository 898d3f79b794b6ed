// The update offer of the desktop service: starts the background checker,
// keeps the verified offer it announces, shows it to the page
// ("update:available") and, when the user asks, checks the package once more
// and hands it to the system's installer, after which the agent leaves.
// Nothing is installed without that request, and nothing is stopped before
// the hand-off: a running game server keeps running and is adopted again by
// the next start of the agent.
//
//   UpdateFlow flow({.logger = log, .version = "1.2.0", .config = &cfg, .emit = ..., .exit = ...});
//   flow.StartUpdateChecker(interrupt);
//   flow.ApplyUpdate();   // on success the exit function has been called
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "net/http.h"
#include "settings/settings.h"
#include "tokens/tokens.h"
#include "update/checker.h"

namespace hv::ui {

// For development and tests: the first check comes after exactly this many
// whole seconds (later ones without the random part) instead of 30 seconds
// plus up to 15 minutes.
inline constexpr char kInitialDelayEnv[] = "HALVORN_UPDATE_INITIAL_DELAY_S";

// The event that announces an offer to the page.
inline constexpr std::string_view kUpdateAvailableEvent = "update:available";

class UpdateFlow {
 public:
  struct Options {
    log::Logger logger;
    // The agent's own version.
    std::string version;
    // The desktop settings (update_manifest_url, update_channel, channel);
    // must outlive the flow. Absent: every setting takes its default.
    const settings::UiConfig* config = nullptr;
    // Sends an event to the page.
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
    // Opens an address in the user's browser.
    std::function<Error(std::string_view url)> open_url;
    // Leaves the program after a successful hand-off.
    std::function<void()> exit;
    // The stored credential, for the rollout bucket. Default: the token file.
    std::function<Result<tokens::DeviceToken>()> load_token;
    // This computer's host name. Default: platform::host_name().
    std::function<std::string()> host_name;
    // Hands the package to the installer. Default: platform::LaunchInstaller.
    std::function<Error(const std::filesystem::path& package)> launch_installer;
    // Where packages are downloaded. Default: platform::DefaultUpdateDir().
    std::filesystem::path download_dir;
    // Passed to the checker as they are (tests shorten the waits and reach
    // their own publisher); zero or empty keeps the checker's defaults.
    std::shared_ptr<net::Transport> transport;
    std::chrono::nanoseconds initial_delay{0};
    std::chrono::nanoseconds interval{0};
    std::chrono::nanoseconds jitter{0};
    update::SleepFunc sleep;
  };

  explicit UpdateFlow(Options options);
  // Ends the checker's loop and waits for it.
  ~UpdateFlow();

  UpdateFlow(const UpdateFlow&) = delete;
  UpdateFlow& operator=(const UpdateFlow&) = delete;

  // Creates the checker and runs it on its own thread until `ctx` ends (or
  // the flow goes). Only the first call starts one. Unless the options set
  // the waits, $HALVORN_UPDATE_INITIAL_DELAY_S may shorten the first one.
  void StartUpdateChecker(const Context& ctx);

  // The checker's announcement: keeps the offer and tells the page.
  void OnUpdateAvailable(const update::Available& offer);

  // The pending offer as the page sees it.
  std::optional<update::UpdateInfo> GetPendingUpdate() const;
  // Opens the pending offer's release notes (https only).
  Error OpenUpdateNotes() const;
  // Verifies the pending package again and hands it to the installer, then
  // calls the exit function. Where no hand-off can install it here
  // (platform::CheckInstallerHandOff) it is refused instead, with the
  // package's path and the command that installs it by hand; the offer stays
  // and the agent keeps running.
  Error ApplyUpdate();

  // The id this device is bucketed by: the stored device id, else
  // "unlinked:<host name>".
  std::string UpdateDeviceID() const;

  // The manifest URL and channel a checker starts with.
  std::string ManifestURL() const;
  std::string UpdateChannel() const;

  // The running checker, or null before StartUpdateChecker.
  update::Checker* RunningChecker() const;

 private:
  Options opts_;

  mutable std::mutex mu_;
  std::optional<update::Available> pending_;  // guarded by mu_
  std::unique_ptr<update::Checker> checker_;  // set once, guarded by mu_
  std::jthread loop_;
};

}  // namespace hv::ui
