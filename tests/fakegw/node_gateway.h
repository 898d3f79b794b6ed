// The Node gateway (tests/node/gateway.js) as a child process: its events,
// one JSON object per line, are collected by a reader thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/node_peer.h"

namespace hv::fakegw {

class NodeGateway {
 public:
  static std::filesystem::path Script() { return testing::NodePeer::Script("gateway.js"); }
  static bool Available() { return testing::NodePeer::PackagesInstalled(); }

  explicit NodeGateway(const std::string& mode)
      : peer_(
            "gateway.js", {mode}, [this](const std::string& line) { Take(line); },
            [this] {
              std::lock_guard lock(mu_);
              done_ = true;
              cv_.notify_all();
            }) {}
  NodeGateway(const NodeGateway&) = delete;
  NodeGateway& operator=(const NodeGateway&) = delete;

  // The listening port (waited for); 0 when it did not start.
  int Port() {
    if (!peer_.Started()) return 0;
    WaitFor([&] { return ready_ || done_; });
    std::lock_guard lock(mu_);
    return port_;
  }
  std::string Addr() { return "127.0.0.1:" + std::to_string(Port()); }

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
  // Every event so far, in order.
  std::vector<nlohmann::json> AllEvents() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The first event that satisfies `pred`, waiting for it; null when the
  // gateway ended first.
  nlohmann::json WaitEvent(const std::function<bool(const nlohmann::json&)>& pred) {
    nlohmann::json found;
    WaitFor([&] {
      for (const auto& e : events_) {
        if (pred(e)) {
          found = e;
          return true;
        }
      }
      return done_;
    });
    return found;
  }

  // The driven mode: messages the test orders sent on the open session,
  // and the session's end.
  void Send(const nlohmann::json& msg) {
    peer_.Write(nlohmann::json{{"op", "send"}, {"msg", msg}}.dump() + "\n");
  }
  void EndSession() { peer_.Write("{\"op\":\"end\"}\n"); }
  // Every message the agent sent that satisfies `pred`.
  std::vector<nlohmann::json> Received(const std::function<bool(const nlohmann::json&)>& pred) {
    std::vector<nlohmann::json> out;
    for (const auto& e : AllEvents()) {
      if (e.value("event", "") == "msg" && pred(e["msg"])) out.push_back(e["msg"]);
    }
    return out;
  }
  // The agent's result for `command_id`, waiting for it; null when the
  // gateway ended first.
  nlohmann::json WaitResult(const std::string& command_id) {
    nlohmann::json ev = WaitEvent([&](const nlohmann::json& e) {
      return e.value("event", "") == "msg" && e["msg"].contains("result") &&
             e["msg"]["result"].value("command_id", "") == command_id;
    });
    return ev.is_null() ? ev : ev["msg"]["result"];
  }

 private:
  // One event line of the gateway, on the reader thread.
  void Take(const std::string& line) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return;
    std::lock_guard lock(mu_);
    if (j.value("event", "") == "ready") {
      ready_ = true;
      port_ = j.value("port", 0);
    }
    events_.push_back(std::move(j));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool ready_ = false;
  bool done_ = false;
  int port_ = 0;
  testing::NodePeer peer_;  // last: its reader thread uses the members above
};

}  // namespace hv::fakegw
