#include "ui/update_flow.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/errorf.h"
#include "core/format.h"
#include "devicelink/token_file.h"
#include "platform/installer.h"
#include "platform/paths.h"
#include "ui/internal/env_number.h"

namespace hv::ui {

UpdateFlow::UpdateFlow(Options options) : opts_(std::move(options)) {
  if (!opts_.load_token) opts_.load_token = [] { return devicelink::LoadToken(); };
  if (!opts_.host_name) opts_.host_name = [] { return platform::HostName(); };
  if (!opts_.launch_installer) {
    opts_.launch_installer = [](const std::filesystem::path& package) {
      return platform::LaunchInstaller(package);
    };
  }
  // An empty path counts as unset, just as an empty function does above, so later code can use
  // these four options without testing them.
  if (opts_.download_dir.empty()) opts_.download_dir = platform::DefaultUpdateDir();
}

// The thread's callbacks capture `this`, so it has to finish before the members go. A flow that
// was never started has no joinable thread and skips this.
UpdateFlow::~UpdateFlow() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

// The environment wins over the settings, and the settings over the built-in address. An empty
// string at either level counts as not set.
std::string UpdateFlow::ManifestURL() const {
  const char* env = std::getenv(update::kManifestURLEnv);
  if (env != nullptr && *env != '\0') return env;
  if (opts_.config != nullptr) {
    std::string configured = opts_.config->Str("update_manifest_url", "");
    if (!configured.empty()) return configured;
  }
  return update::DefaultManifestURL();
}

std::string UpdateFlow::UpdateChannel() const {
  const std::string stable(update::kChannelStable);
  if (opts_.config == nullptr) return stable;
  // `update_channel` is looked up first, then `channel`, then stable.
  return opts_.config->Str("update_channel", opts_.config->Str("channel", stable));
}

std::string UpdateFlow::UpdateDeviceID() const {
  std::string device_id;
  if (auto token = opts_.load_token(); token.ok()) device_id = token->device_id;
  // A token that fails to load leaves the id empty, and only then is the host name asked for.
  return update::BucketDeviceID(device_id, device_id.empty() ? opts_.host_name() : std::string());
}

namespace {

// $HALVORN_UPDATE_INITIAL_DELAY_S as a duration, when it is a whole number
// of seconds.
std::optional<std::chrono::nanoseconds> InitialDelayFromEnv() {
  std::optional<int64_t> seconds = EnvWholeNumber(kInitialDelayEnv, 0, 86400);
  if (!seconds) return std::nullopt;
  // Zero is the checker's "use the default": one nanosecond is as good as none.
  return std::max<std::chrono::nanoseconds>(std::chrono::seconds(*seconds), std::chrono::nanoseconds(1));
}

}  // namespace

// The mutex is held throughout and is not recursive, so the helpers called here must not lock it.
// `checker_` stays set after its loop ends, so a later call does not restart it.
void UpdateFlow::StartUpdateChecker(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (checker_) return;
  update::CheckerConfig cfg;
  cfg.manifest_url = ManifestURL();
  cfg.channel = UpdateChannel();
  cfg.running_version = opts_.version;
  // Passed as a function, so each call reads the stored token afresh.
  cfg.device_id = [this] { return UpdateDeviceID(); };
  cfg.download_dir = opts_.download_dir;
  cfg.on_available = [this](const update::Available& offer) { OnUpdateAvailable(offer); };
  cfg.transport = opts_.transport;
  cfg.logger = opts_.logger;
  cfg.initial_delay = opts_.initial_delay;
  cfg.interval = opts_.interval;
  cfg.jitter = opts_.jitter;
  cfg.sleep = opts_.sleep;
  if (cfg.initial_delay.count() == 0 && cfg.jitter.count() == 0) {
    if (auto delay = InitialDelayFromEnv()) {
      cfg.initial_delay = *delay;
      // Zero would bring back the default random part, so a negative value switches it off.
      cfg.jitter = std::chrono::nanoseconds(-1);
    }
  }
  checker_ = std::make_unique<update::Checker>(std::move(cfg));
  // `cfg` has been moved from, so the log takes its values from the checker.
  const update::CheckerConfig& used = checker_->config();
  opts_.logger.Info("update checker starting",
                    {{"manifest", used.manifest_url}, {"channel", used.channel}, {"version", opts_.version}});
  update::Checker* checker = checker_.get();
  loop_ = std::jthread([checker, ctx](std::stop_token stop) {
    // `run` ends on whichever comes first, the caller's context or the destructor's stop request.
    auto [run, cancel] = ctx.WithStopToken(stop);
    checker->Run(run);
    cancel();
  });
}

update::Checker* UpdateFlow::RunningChecker() const {
  std::lock_guard lock(mu_);
  return checker_.get();
}

// The offer is stored before the event goes out, so a page that reacts by asking for it finds it.
// The lock is gone by then, so such a call cannot deadlock.
void UpdateFlow::OnUpdateAvailable(const update::Available& offer) {
  {
    std::lock_guard lock(mu_);
    pending_ = offer;
  }
  if (opts_.emit) opts_.emit(kUpdateAvailableEvent, update::ToJson(update::ToUpdateInfo(offer)));
}

std::optional<update::UpdateInfo> UpdateFlow::GetPendingUpdate() const {
  std::lock_guard lock(mu_);
  if (!pending_) return std::nullopt;
  return update::ToUpdateInfo(*pending_);
}

Error UpdateFlow::OpenUpdateNotes() const {
  std::string notes_url;
  {
    std::lock_guard lock(mu_);
    if (pending_) notes_url = pending_->notes_url;
  }
  // No offer and an offer without notes end in the same error.
  if (notes_url.empty()) return Error("ui: no release notes to open");
  // The address comes from the manifest, which does not validate it.
  if (!update::OpenableNotesURL(notes_url)) {
    return Error("ui: release notes address refused: want absolute https URL, got " + Quote(notes_url));
  }
  if (!opts_.open_url) return Error("ui: not configured");
  return opts_.open_url(notes_url);
}

Error UpdateFlow::ApplyUpdate() {
  std::optional<update::Available> offer;
  update::Checker* checker = nullptr;
  {
    std::lock_guard lock(mu_);
    offer = pending_;
    checker = checker_.get();
  }
  if (!offer) return Error("ui: no update staged");

  // Read back through a handle that does not follow a symbolic link, right
  // before the hand-off: what the installer gets is what was verified.
  if (Error e = update::VerifyFile(offer->package_path, offer->sha256)) {
    {
      std::lock_guard lock(mu_);
      if (pending_ && pending_->version == offer->version && pending_->package_path == offer->package_path) {
        pending_.reset();
      }
    }
    // The checker announces the version again once it has downloaded and
    // verified it anew, as the message promises.
    if (checker != nullptr) checker->Discard(offer->version);
    opts_.logger.Warn("staged update failed re-verification; discarded", {{"err", e}});
    return Error::WithCause("ui: staged update no longer valid, it will be re-downloaded", e);
  }

  // Where nothing could install the package (no desktop to confirm it, or
  // a system service), leaving would only stop the agent and leave the game
  // server unmanaged: say how to install it by hand and keep running.
  if (Error e = platform::CheckInstallerHandOff()) {
    Error refused = Errorf(
        "ui: update {} cannot be installed from here ({}); install the package {} from a terminal: {}",
        offer->version, e, offer->package_path.string(), platform::ManualInstallCommand(offer->package_path));
    opts_.logger.Warn("update not applied", {{"version", offer->version}, {"err", refused}});
    return refused;
  }

  opts_.logger.Info("applying update",
                    {{"version", offer->version}, {platform::kPackageKind, offer->package_path.string()}});
  if (Error e = opts_.launch_installer(offer->package_path)) return Wrap(e, "ui: launch installer: ");
  if (opts_.exit) opts_.exit();
  return {};
}

}  // namespace hv::ui
