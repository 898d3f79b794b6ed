// A Node program of tests/node run as a peer: `node <script> <args...>` with
// its standard output read line by line on a thread of its own. These
// programs end when their standard input closes, which the destructor does
// before it waits for them.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hv::testing {

class NodePeer {
 public:
  using LineHandler = std::function<void(const std::string& line)>;
  using EndHandler = std::function<void()>;

  // tests/node/<name> in the source tree named by HV_SOURCE_DIR.
  static std::filesystem::path Script(std::string_view name);
  // Whether tests/node has its packages installed (npm ci).
  static bool PackagesInstalled();

  // Starts the script; `on_line` gets each line of its output, without the
  // line end, and `on_end` the end of its output, on the reader thread.
  // Started() is false when node could not be run.
  NodePeer(std::string_view script, const std::vector<std::string>& args, LineHandler on_line,
           EndHandler on_end = {});
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  bool Started() const { return pid_ > 0; }
  void Write(std::string_view text);

 private:
  void ReadLines();

  LineHandler on_line_;
  EndHandler on_end_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
};

// tests/node/slp_server.js: the minecraft-protocol package serving the
// status exchange only, an implementation of the protocol that owes nothing
// to ours.
class NodeSlpServer {
 public:
  // Starts the server with `options` (JSON).
  explicit NodeSlpServer(const std::string& options);

  // The port from its "ready <port>" line (waited for, at most a minute);
  // 0 when it did not start.
  int Port();
  std::string Address() { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int port_ = 0;
  bool first_line_ = false;  // or the output's end
  NodePeer peer_;            // last: its reader thread uses the members above
};

}  // namespace hv::testing
