// The Node gateway (tests/node/gateway.js) as a child process: its events,
// one JSON object per line, are collected by a reader thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace hv::fakegw {

class NodeGateway {
 public:
  static std::filesystem::path Script() {
    const char* src = std::getenv("HV_SOURCE_DIR");
    return std::filesystem::path(src ? src : ".") / "tests" / "node" / "gateway.js";
  }
  static bool Available() {
    return std::filesystem::exists(Script().parent_path() / "node_modules" / "@grpc" / "grpc-js");
  }

  explicit NodeGateway(const std::string& mode) {
    int in[2], out[2];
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
    std::vector<std::string> args = {"node", Script().string(), mode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    reader_ = std::thread([this] { ReadLines(); });
  }
  ~NodeGateway() {
    if (stdin_ >= 0) ::close(stdin_);  // the gateway exits when its input closes
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) ::close(stdout_);
  }
  NodeGateway(const NodeGateway&) = delete;
  NodeGateway& operator=(const NodeGateway&) = delete;

  // The listening port (waited for); 0 when it did not start.
  int port() {
    WaitFor([&] { return ready_ || done_; });
    std::lock_guard lock(mu_);
    return port_;
  }
  std::string addr() { return "127.0.0.1:" + std::to_string(port()); }

  // Waits until pred() holds over the events (under the lock), at most a
  // minute: a ceiling against hangs, not a timing.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), pred);
  }
  // Events of one kind; call from WaitFor predicates or after waiting.
  std::vector<nlohmann::json> Events(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e.value("event", "") == kind) out.push_back(e);
    }
    return out;
  }
  std::vector<nlohmann::json> EventsNow(const std::string& kind) {
    std::lock_guard lock(mu_);
    return Events(kind);
  }

 private:
  void ReadLines() {
    std::string line;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          line += buf[i];
          continue;
        }
        auto j = nlohmann::json::parse(line, nullptr, false);
        line.clear();
        if (!j.is_object()) continue;
        std::lock_guard lock(mu_);
        if (j.value("event", "") == "ready") {
          ready_ = true;
          port_ = j.value("port", 0);
        }
        events_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool ready_ = false;
  bool done_ = false;
  int port_ = 0;
};

}  // namespace hv::fakegw
