#include "support/node_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace hv::testing {

std::filesystem::path NodePeer::Script(std::string_view name) {
  const char* src = std::getenv("HV_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests" / "node" / name;
}

bool NodePeer::PackagesInstalled() {
  return std::filesystem::exists(Script("node_modules") / "@grpc" / "grpc-js");
}

NodePeer::NodePeer(std::string_view script, const std::vector<std::string>& args, LineHandler on_line,
                   EndHandler on_end)
    : on_line_(std::move(on_line)), on_end_(std::move(on_end)) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> words = {"node", Script(script).string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  ::signal(SIGPIPE, SIG_IGN);
  reader_ = std::thread([this] { ReadLines(); });
}

NodePeer::~NodePeer() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (stdout_ >= 0) ::close(stdout_);
}

void NodePeer::Write(std::string_view text) {
  if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
}

void NodePeer::ReadLines() {
  std::string line;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      on_line_(line);
      line.clear();
    }
  }
  if (on_end_) on_end_();
}

NodeSlpServer::NodeSlpServer(const std::string& options)
    : peer_(
          "slp_server.js", {options},
          [this](const std::string& line) {
            std::lock_guard lock(mu_);
            if (first_line_) return;
            first_line_ = true;
            if (line.rfind("ready ", 0) == 0) port_ = std::stoi(line.substr(6));
            cv_.notify_all();
          },
          [this] {
            std::lock_guard lock(mu_);
            first_line_ = true;
            cv_.notify_all();
          }) {}

int NodeSlpServer::Port() {
  if (!peer_.Started()) return 0;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return first_line_; });
  return port_;
}

}  // namespace hv::testing
