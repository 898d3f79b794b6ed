// The relay manager: owns the agent's one relay client process (frpc).
//
// Each Apply renders the grant's configuration, makes sure the pinned client
// is present (downloading and verifying it the first time), writes the
// configuration atomically and (re)starts the client under a supervision
// loop that restarts it with backoff whenever it exits. The client ends with
// the agent (Linux: parent-death signal; Windows: kill-on-close job), and
// its output goes to the agent's log line by line.
//
//   hv::relay::ManagerOptions o;
//   o.tools_dir = data / "tools";
//   o.config_dir = data / "relay";
//   hv::relay::Manager relay(o);
//   if (hv::Error e = relay.Apply(ctx, grant)) log.error("frpc sidecar start failed", {{"err", e}});
//   ...
//   relay.Close();
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "net/http.h"
#include "relay/download.h"
#include "relay/relay.h"

namespace hv::relay {

// Restart delays after the 1st, 2nd, ... exit in a row; the last repeats.
inline constexpr std::array<std::chrono::seconds, 5> kRestartLadder{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15),
    std::chrono::seconds(30)};
// A run at least this long starts the ladder again.
inline constexpr std::chrono::seconds kStableRun{30};

inline constexpr std::string_view kConfigFileName = "frpc.toml";

// d × (1 + (r − 0.5) × 0.5) for r in [0, 1): between 0.75 d and 1.25 d.
std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d, double r);

// What times the supervision loop; tests replace any of them.
struct LoopHooks {
  std::function<std::chrono::steady_clock::time_point()> now;  // default: the steady clock
  std::function<double()> random;                              // default: uniform in [0, 1)
  // Waits `d`; false when `stop` came first. Default: a real wait.
  std::function<bool(std::stop_token stop, std::chrono::nanoseconds d)> sleep;
};

// The client's output, cut into lines for the log: each complete line (its
// trailing CR dropped) is logged at info level unless empty; an incomplete
// last line waits for more bytes.
class LogWriter {
 public:
  explicit LogWriter(log::Logger log) : log_(std::move(log)) {}
  // Always takes the whole input.
  size_t Write(std::string_view bytes);

 private:
  log::Logger log_;
  std::string buf_;  // an incomplete trailing line
};

struct ManagerOptions {
  std::filesystem::path binary_path;  // explicit client program: no download
  std::filesystem::path tools_dir;    // archive and extracted client
  std::filesystem::path config_dir;   // frpc.toml
  log::Logger logger = log::DefaultLogger();
  FrpRelease release = PinnedFrpRelease();
  std::shared_ptr<net::Transport> transport;  // null: the default HTTP transport
  LoopHooks hooks;
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager();  // Close()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces whatever runs with a client for `grant`. `ctx` bounds only the
  // download of the client; the process lives until the next Apply or Close.
  Error Apply(const Context& ctx, const Grant& grant);

  // Stops the client, removes its configuration (it holds the token) and
  // refuses later Apply calls.
  void Close();

  // The client program: binary_path, else the verified client in tools_dir.
  Result<std::filesystem::path> EnsureBinary(const Context& ctx);

  // The running client's process id; 0 while none runs.
  int64_t ClientPid() const;

  std::filesystem::path ConfigPath() const { return options_.config_dir / kConfigFileName; }

 private:
  class Instance;

  Result<std::filesystem::path> EnsureBinaryLocked(const Context& ctx);
  Error WriteConfigLocked(std::string_view text);
  void StopLocked();

  const ManagerOptions options_;
  mutable std::mutex mu_;  // guards the fields below; held across a download
  std::filesystem::path bin_;
  std::unique_ptr<Instance> cur_;
  bool closed_ = false;
};

}  // namespace hv::relay
