/*
 * Runs the update check from manifest to announced offer. Each pass fetches the manifest, asks
 * ShouldUpdate whether this device takes a release, makes sure the package is on disk with the
 * manifest's SHA-256, and only then records the offer and reports it. A failing step ends the pass
 * with a debug line and leaves the recorded offer alone, so the next pass simply tries again.
 * check_mu_ keeps passes from overlapping, while mu_ guards the offer and the last announced
 * version, which Latest and Discard may touch from other threads.
 */
#include "update/checker.h"

#include <fmt/format.h>

#include <cstdlib>
#include <random>
#include <system_error>
#include <utility>

#include "core/errorf.h"
#include "core/format.h"
#include "core/strings.h"
#include "install/download.h"
#include "net/url.h"
#include "platform/installer.h"

namespace hv::update {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxRequests = 10;

// Every request of the checker, redirects included, says who asks.
class UserAgentTransport : public net::Transport {
 public:
  UserAgentTransport(std::shared_ptr<net::Transport> inner, std::string user_agent)
      : inner_(std::move(inner)), user_agent_(std::move(user_agent)) {}

  Error RoundTrip(const Context& ctx, const net::Request& req, const net::BodySink& sink) override {
    net::Request with_agent = req;
    with_agent.headers.Set("User-Agent", user_agent_);
    return inner_->RoundTrip(ctx, with_agent, sink);
  }

 private:
  std::shared_ptr<net::Transport> inner_;
  std::string user_agent_;
};

// A redirect may only lead to https: a package or manifest fetched over
// https never continues in the clear.
Error HttpsOnlyRedirects(const net::Request& next, int requests_made) {
  if (requests_made >= kMaxRequests) return Error("stopped after 10 redirects");
  // Stricter than the rule for the first URL, which may be http on a loopback address: a redirect
  // to http is refused whatever its host.
  auto url = net::ParseUrl(next.url);
  if (!url.ok() || url->scheme != "https") return Error("redirect to a non-https URL refused");
  return {};
}

Error NotFetchable(std::string_view url) { return Error("want absolute https URL, got " + Quote(url)); }

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Empty, zero or null means not set, so a zero delay cannot be asked for; the least is 1 ns.
// Negative durations are kept, which is how a negative jitter reaches RandomPart and turns the
// random part off. The manifest URL falls back to the environment before the built-in address.
CheckerConfig WithDefaults(CheckerConfig c) {
  if (c.manifest_url.empty()) c.manifest_url = Getenv(kManifestURLEnv);
  if (c.manifest_url.empty()) c.manifest_url = DefaultManifestURL();
  if (c.channel.empty()) c.channel = std::string(kChannelStable);
  if (c.download_dir.empty()) c.download_dir = platform::DefaultUpdateDir();
  if (!c.transport) c.transport = net::DefaultTransport();
  if (c.http_timeout.count() == 0) c.http_timeout = kDefaultHTTPTimeout;
  if (c.initial_delay.count() == 0) c.initial_delay = kDefaultInitialDelay;
  if (c.interval.count() == 0) c.interval = kDefaultInterval;
  if (c.jitter.count() == 0) c.jitter = kDefaultJitter;
  if (!c.sleep) c.sleep = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); };
  if (!c.random) {
    const auto seed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    // Copies of a std::function copy its captures, so the engine sits behind a shared pointer and
    // all copies advance one sequence. The distribution includes both bounds, hence n - 1: 15
    // minutes of jitter is n = 900000000000 and gives 0 to 899999999999 ns. The engine has no
    // lock; RandomPart holds rng_mu_ around the call.
    auto engine = std::make_shared<std::mt19937_64>(seed);
    c.random = [engine](int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(*engine); };
  }
  return c;
}

net::Client MakeClient(const CheckerConfig& c) {
  net::ClientOptions options;
  options.timeout = c.http_timeout;
  options.check_redirect = HttpsOnlyRedirects;
  options.transport = std::make_shared<UserAgentTransport>(c.transport, "hv-agent/" + c.running_version);
  return net::Client(std::move(options));
}

std::function<Error(const Error&)> Prefix(std::string prefix) {
  return [prefix = std::move(prefix)](const Error& e) { return Wrap(e, prefix); };
}

// The download rules of the package: 1 GiB at most, the manifest's size
// when it gives one, its SHA-256 always.
install::DownloadVariant PackageDownload(const Release& release, uint64_t cap) {
  // The words turn a failure of the shared downloader into this module's messages. They capture
  // kind by value because they outlive this function's locals.
  const std::string kind(platform::kPackageKind);
  install::DownloadVariant v;
  v.digest = DigestAlgo::kSha256;
  v.expected_digest = release.sha256;
  v.dir_before_request = true;  // made (0700) by the caller already
  v.cap = cap;
  v.cap_is_error = true;
  v.size = release.size;
  install::DownloadWords& w = v.words;
  w.early_dir = Prefix("update: create download dir: ");
  w.transport = Prefix("update: download " + kind + ": ");
  w.status = [kind](int status) { return Errorf("update: download {}: status {}", kind, status); };
  w.target_dir = w.early_dir;
  w.partial = Prefix("update: create partial file: ");
  w.cap_exceeded = [kind](uint64_t cap) { return Errorf("update: {} exceeds {} bytes", kind, cap); };
  w.size = [kind](uint64_t got, int64_t want) {
    return Errorf("update: {} size mismatch: got {}, manifest says {}", kind, got, want);
  };
  w.digest = [kind](const std::string& got, const std::string& want) {
    return Errorf("update: {} sha256 mismatch: got {}, manifest {}", kind, got, want);
  };
  w.close = Prefix("update: close partial file: ");
  w.finalize = Prefix("update: finalize " + kind + ": ");
  return v;
}

}  // namespace

std::string DefaultManifestURL() {
  return std::string(kDownloadHost) + std::string(platform::kDefaultManifestPath);
}

UpdateInfo ToUpdateInfo(const Available& offer) {
  return UpdateInfo{.version = offer.version, .notes_url = offer.notes_url, .forced = offer.forced};
}

nlohmann::ordered_json ToJson(const UpdateInfo& info) {
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["notesUrl"] = info.notes_url;
  j["forced"] = info.forced;
  return j;
}

// Members are initialized in the order they are declared, so cfg_ must stay ahead of http_ and
// log_, which read the defaults from it.
Checker::Checker(CheckerConfig config)
    : cfg_(WithDefaults(std::move(config))),
      http_(MakeClient(cfg_)),
      log_(cfg_.logger ? *cfg_.logger : log::DefaultLogger()) {}

std::chrono::nanoseconds Checker::RandomPart() {
  if (cfg_.jitter.count() <= 0) return std::chrono::nanoseconds(0);
  std::lock_guard lock(rng_mu_);
  return std::chrono::nanoseconds(cfg_.random(cfg_.jitter.count()));
}

// With the defaults the first check comes 30 s to 15 min 30 s after the start, and each later one
// 6 h to 6 h 15 min after the previous check ended. The error from sleep is dropped because
// ctx.done() tells whether to stop; a failed check just waits for the next interval.
void Checker::Run(const Context& ctx) {
  std::chrono::nanoseconds base = cfg_.initial_delay;
  for (;;) {
    (void)cfg_.sleep(ctx, base + RandomPart());
    if (ctx.done()) return;
    CheckNow(ctx);
    base = cfg_.interval;
  }
}

bool Checker::CheckNow(const Context& ctx) {
  // Held to the end of the check, on_available included, so that callback must not call CheckNow
  // on the same checker.
  std::lock_guard check(check_mu_);
  auto manifest = FetchManifest(ctx);
  if (!manifest.ok()) {
    log_.Debug("update check skipped", {{"err", manifest.error()}});
    return false;
  }
  // Asked anew on each pass, so an id that appears later is used without a restart.
  const std::string device_id = cfg_.device_id ? cfg_.device_id() : std::string();
  if (device_id.empty()) {
    log_.Debug("update check skipped: no device id yet");
    return false;
  }
  auto decision = ShouldUpdate(*manifest, cfg_.channel, cfg_.running_version, device_id);
  if (!decision.ok()) {
    log_.Debug("update decision failed", {{"err", decision.error()}});
    return false;
  }
  if (!decision->update) {
    log_.Debug("update check: no update",
               {{"reason", ReasonWord(decision->reason)}, {"version", cfg_.running_version}});
    return false;
  }
  const Release& release = *decision->release;
  auto package = DownloadPackage(ctx, release);
  if (!package.ok()) {
    log_.Debug("update download failed", {{"version", release.version}, {"err", package.error()}});
    return false;
  }

  Available offer{.version = release.version,
                  .notes_url = release.notes_url,
                  .forced = decision->forced,
                  .reason = decision->reason,
                  .package_path = *package,
                  .sha256 = release.sha256};
  bool announced_before = false;
  {
    std::lock_guard lock(mu_);
    latest_ = offer;
    // Compared before notified_ is overwritten. Offers of 2.0.0, 2.0.0 and 3.0.0 in a row announce
    // the first and the third; latest_ is replaced each time, so changed notes or a changed forced
    // flag still get through.
    announced_before = notified_ == offer.version;
    notified_ = offer.version;
  }
  log_.Info("update available (verified)", {{"version", offer.version},
                                            {"forced", offer.forced},
                                            {"reason", ReasonWord(offer.reason)},
                                            {platform::kPackageKind, offer.package_path.string()}});
  // Called without mu_, so the callback may use Latest or Discard.
  if (!announced_before && cfg_.on_available) cfg_.on_available(offer);
  return true;
}

std::optional<Available> Checker::Latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

void Checker::Discard(std::string_view version) {
  std::lock_guard lock(mu_);
  // Both parts compare the version, so a late discard of 2.0.0 leaves a newer 3.0.0 offer and its
  // announcement record untouched.
  if (latest_ && latest_->version == version) latest_.reset();
  if (notified_ == version) notified_.clear();
}

Result<Manifest> Checker::FetchManifest(const Context& ctx) const {
  if (!AllowedFetchURL(cfg_.manifest_url)) {
    return Wrap(NotFetchable(cfg_.manifest_url), "update: manifest request: ");
  }
  auto [fetch_ctx, cancel] = ctx.WithTimeout(kManifestTimeout);
  std::string body;
  bool got_head = false;
  net::BodySink sink;
  // The body of another status than 200 is of no interest.
  sink.on_head = [&](const net::Response& r) -> Error {
    got_head = true;
    return r.status == 200 ? Error() : net::kErrStopBody;
  };
  // One byte more than the cap tells an over-long manifest from a full one.
  sink.on_data = [&](std::string_view chunk) -> Error {
    // With the cap at 1048576 and 1048570 bytes held, room is 7; a chunk of 10 then adds 7 and
    // stops at 1048577, which the size test after the request rejects. A body of exactly 1048576
    // bytes passes.
    const uint64_t room = kManifestCap + 1 - body.size();
    if (chunk.size() >= room) {
      body.append(chunk.substr(0, static_cast<size_t>(room)));
      return net::kErrStopBody;
    }
    body.append(chunk);
    return {};
  };
  net::Request req;
  req.url = cfg_.manifest_url;
  auto resp = http_.Send(fetch_ctx, std::move(req), sink);
  cancel();
  if (!resp.ok()) {
    return Wrap(resp.error(), got_head ? "update: read manifest: " : "update: fetch manifest: ");
  }
  if (resp->status != 200) return Errorf("update: fetch manifest: status {}", resp->status);
  if (body.size() > kManifestCap) return Errorf("update: manifest exceeds {} bytes", kManifestCap);
  return ParseManifest(body);
}

Result<fs::path> Checker::DownloadPackage(const Context& ctx, const Release& release) const {
  if (Error e = platform::MakeUpdateDir(cfg_.download_dir)) return Wrap(e, "update: create download dir: ");
  // The file name comes from the parsed version: only [0-9A-Za-z.-].
  auto version = ParseSemver(release.version);
  if (!version.ok()) return Wrap(version.error(), "update: offered version: ");
  const fs::path target = cfg_.download_dir / platform::PackageFileName(version->Canonical());

  // A staged file with the right digest is reused without any request. A mismatch and an error,
  // such as a missing file or a symbolic link, both go on to the download.
  auto same = FileMatchesSHA256(target, release.sha256);
  if (same.ok() && *same) return target;

  if (!AllowedFetchURL(release.url)) {
    return Wrap(NotFetchable(release.url), fmt::format("update: {} request: ", platform::kPackageKind));
  }
  auto downloaded =
      install::VerifiedDownload(ctx, http_, release.url, target, PackageDownload(release, package_cap_));
  if (!downloaded.ok()) return downloaded.error();
  return target;
}

Result<bool> FileMatchesSHA256(const fs::path& path, std::string_view expected) {
  auto hex = platform::PackageSha256(path);
  if (!hex.ok()) return hex.error();
  return EqualsIgnoreCase(*hex, expected);
}

Error VerifyFile(const fs::path& path, std::string_view expected) {
  auto same = FileMatchesSHA256(path, expected);
  if (!same.ok()) return Wrapf(same.error(), "update: verify {}: ", path.string());
  if (!*same) return Errorf("update: {} no longer matches the manifest sha256", path.string());
  return {};
}

// Takes no lock, so it must run while no check is in progress.
void internal::SetPackageCap(Checker& checker, uint64_t cap) { checker.package_cap_ = cap; }

// With no stored id and the host GAMEPC the result is unlinked:GAMEPC. The id changes once a
// device id is stored, and the rollout bucket is computed from it.
std::string BucketDeviceID(std::string_view stored_device_id, std::string_view host_name) {
  if (!stored_device_id.empty()) return std::string(stored_device_id);
  return "unlinked:" + std::string(host_name.empty() ? "unknown" : host_name);
}

}  // namespace hv::update
