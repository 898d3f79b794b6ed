// Valve's SteamCMD: provided once per machine in the shared cache directory
// (the bootstrap archive from Steam's CDN hosts, over https), then run to
// install or update a Steam application anonymously, retrying the runs that
// SteamCMD reports as incomplete.
//
// SteamCMD's exit status alone is not believed: it often exits 0 after
// "ERROR! Failed to install app", so a run succeeds only with its
// "Success! App '<id>'" line. The program is a script that starts a child of
// its own; it runs as the root of a process tree of its own, and cancelling
// ends the whole tree, so no leftover child keeps its output open. One SteamCMD runs
// at a time from one directory (a lock file beside it).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "install/hosts.h"
#include "net/http.h"

namespace hv::install {

inline constexpr char kSteamCDNHost[] = "steamcdn-a.akamaihd.net";
inline constexpr char kSteamMediaHost[] = "media.steampowered.com";
#if defined(_WIN32)
inline constexpr char kSteamBootstrapURL[] = "https://steamcdn-a.akamaihd.net/client/installer/steamcmd.zip";
inline constexpr char kSteamCMDProgram[] = "steamcmd.exe";
inline constexpr char kSteamBootstrapFormat[] = "zip";
inline constexpr char kSteamBootstrapSuffix[] = ".zip";
#else
inline constexpr char kSteamBootstrapURL[] =
    "https://steamcdn-a.akamaihd.net/client/installer/steamcmd_linux.tar.gz";
inline constexpr char kSteamCMDProgram[] = "steamcmd.sh";
inline constexpr char kSteamBootstrapFormat[] = "tar.gz";
inline constexpr char kSteamBootstrapSuffix[] = ".tar.gz";
#endif
inline constexpr std::chrono::seconds kSteamTimeout{600};
inline constexpr int kAppUpdateAttempts = 4;

// The built-in allowlist: the CDN host and the media host.
const HostList& SteamHosts();

// Receives everything a program prints, in pieces as they come.
using OutputWriter = std::function<void(std::string_view)>;

struct RunOutcome {
  int exit_code = -1;
  Error error;  // the program could not be started or waited for, or was cancelled
};

// Runs SteamCMD.
class SteamRunner {
 public:
  virtual ~SteamRunner() = default;
  // Standard output and standard error both go to `output` (may be empty).
  virtual RunOutcome Run(const Context& ctx, const std::filesystem::path& program,
                         const std::vector<std::string>& args, const OutputWriter& output) const = 0;
};

// A real process, as the root of a process tree of its own
// (platform::RunProcessTree): working directory = the program's directory,
// standard input empty. Cancelling the context ends the whole tree; when the
// program ends, whatever it left behind is ended too. A normal exit gives
// (code, no error); an end by a signal (-1, no error); a start or wait
// failure (-1, error); a cancel (-1, the context's error).
class ExecSteamRunner : public SteamRunner {
 public:
  RunOutcome Run(const Context& ctx, const std::filesystem::path& program,
                 const std::vector<std::string>& args, const OutputWriter& output) const override;
};

struct AppUpdateOptions {
  int64_t app_id = 0;
  std::string install_dir;
  std::string branch;  // empty: the default branch
  bool validate = true;
};

class SteamCMDClient {
 public:
  // SteamCMD lives in CacheDir/steamcmd.
  std::string cache_dir;
  // Absent: a client with the 600 s time limit.
  std::shared_ptr<const net::Client> http;
  // Empty: kSteamBootstrapURL.
  std::string bootstrap_url;
  // Empty: SteamHosts().
  HostList allowed_hosts;
  // Absent: ExecSteamRunner.
  std::shared_ptr<const SteamRunner> runner;
  // Optional copy of everything SteamCMD prints.
  OutputWriter output;

  static SteamCMDClient Default(std::string cache_dir);

  // The SteamCMD program, downloading and unpacking the bootstrap when it is
  // not there yet.
  Result<std::filesystem::path> EnsureSteamCMD(const Context& ctx) const;
  // The bootstrap archive at `base` + kSteamBootstrapSuffix.
  Result<std::filesystem::path> DownloadBootstrap(const Context& ctx,
                                                  const std::filesystem::path& base) const;
  Error CheckSteamHost(std::string_view url) const;
  // Installs or updates the app with up to four attempts.
  Error AppUpdate(const Context& ctx, const std::filesystem::path& steamcmd,
                  const AppUpdateOptions& options) const;

  std::filesystem::path SteamCMDDir() const;
  std::filesystem::path SteamCMDExe() const;

 private:
  const net::Client& Http() const;
};

// +force_install_dir <dir> +login anonymous +app_update <id> [-beta <branch>]
// [validate] +quit, one argument each.
std::vector<std::string> BuildAppUpdateArgs(const std::string& abs_install_dir,
                                            const AppUpdateOptions& options);
// "Update incomplete", "Update canceled" or "Operation timed out" (exact).
bool OutputSignalsIncomplete(std::string_view output);

}  // namespace hv::install
