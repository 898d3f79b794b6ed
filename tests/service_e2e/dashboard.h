// The dashboard's side of the cloud link: the Node gateway of tests/node
// (@grpc/grpc-js serving agentgw/v1/agent.proto, an implementation
// independent of the agent's) in its driven mode, as a child process. The
// test sends commands through it to the agent's newest session and reads
// back what the agent sent: hellos, command results, state reports and
// console log lines, parsed as they arrive.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/node_peer.h"

namespace hv::service_e2e {

// A ceiling against hangs, never a timing a test depends on.
inline constexpr std::chrono::seconds kHangCeiling{120};

// One ServerStateReport as the gateway received it.
struct Report {
  int session = 0;
  std::string server_id;
  std::string status;  // the state word: "online" for SERVER_STATUS_ONLINE
  std::string detail;
  int player_count = 0;  // absent on the wire reads as 0, as in proto3
  std::string source;
  bool first_player = false;
};

// One console line of a LogBatch, numbered by the batch's first_seq.
struct LogLine {
  int session = 0;
  std::string server_id;
  uint64_t seq = 0;
  std::string text;
  std::string level;
};

// One LogBatch's numbering: its first_seq and how many lines it held.
struct Batch {
  int session = 0;
  uint64_t first_seq = 0;
  size_t lines = 0;
};

class Dashboard {
 public:
  // keep_log_text false keeps only the count of console lines (benchmarks).
  explicit Dashboard(bool keep_log_text = true)
      : keep_log_text_(keep_log_text),
        peer_(
            "gateway.js", {"driven"}, [this](const std::string& line) { TakeLine(line); },
            [this] {
              std::lock_guard lock(mu_);
              done_ = true;
              cv_.notify_all();
            }) {}
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // The listening port (waited for); 0 when the gateway did not start.
  int Port() {
    if (!peer_.Started()) return 0;
    WaitUntil([&] { return port_ != 0 || done_; });
    std::lock_guard lock(mu_);
    return port_;
  }

  // Sends `command` (a Command message; "command_id" filled in when absent)
  // to the newest session and answers its id.
  std::string Send(nlohmann::json command) {
    std::string id;
    {
      std::lock_guard lock(mu_);
      if (!command.contains("command_id")) command["command_id"] = "cmd-" + std::to_string(++sent_);
      id = command["command_id"].get<std::string>();
    }
    const nlohmann::json order = {{"op", "send"}, {"msg", {{"seq", "1"}, {"command", command}}}};
    peer_.Write(order.dump() + "\n");
    return id;
  }

  // The CommandResult for `id` (waited for); null when none came.
  nlohmann::json WaitResult(const std::string& id) {
    nlohmann::json found;
    WaitUntil([&] {
      for (const auto& r : results_) {
        if (r.value("command_id", "") == id) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Sends `command` and waits for its result.
  nlohmann::json Run(nlohmann::json command) { return WaitResult(Send(std::move(command))); }

  // Waits until `pred` holds over what arrived so far; the vectors may be
  // read inside it. False when the ceiling passed or the gateway ended.
  bool WaitUntil(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kHangCeiling, [&] { return done_ || pred(); });
    return pred();
  }

  // Snapshots of what arrived.
  std::vector<Report> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<LogLine> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<Batch> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  uint64_t LogLineCount() {
    std::lock_guard lock(mu_);
    return log_line_count_;
  }
  int Hellos() {
    std::lock_guard lock(mu_);
    return hellos_;
  }

  // Direct access for WaitUntil predicates (the lock is held there).
  const std::vector<Report>& ReportsLocked() const { return reports_; }
  const std::vector<LogLine>& LogsLocked() const { return logs_; }
  int HellosLocked() const { return hellos_; }

 private:
  static std::string Word(const std::string& status) {
    std::string w = status.rfind("SERVER_STATUS_", 0) == 0 ? status.substr(14) : status;
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
    return w;
  }

  // One event line of the gateway, under the lock.
  void Take(const nlohmann::json& e) {
    const std::string kind = e.value("event", "");
    if (kind == "ready") {
      port_ = e.value("port", 0);
      return;
    }
    if (kind != "msg") return;
    const int session = e.value("index", 0);
    const nlohmann::json& msg = e["msg"];
    if (msg.contains("hello")) {
      ++hellos_;
    } else if (msg.contains("result")) {
      results_.push_back(msg["result"]);
    } else if (msg.contains("status")) {
      const nlohmann::json& s = msg["status"];
      reports_.push_back(Report{session, s.value("server_id", ""), Word(s.value("status", "")),
                                s.value("detail", ""), s.value("player_count", 0),
                                s.value("player_count_source", ""),
                                s.value("first_player_connected", false)});
    } else if (msg.contains("logs")) {
      const nlohmann::json& b = msg["logs"];
      const uint64_t first = std::stoull(b.value("first_seq", "0"));
      const nlohmann::json lines = b.value("lines", nlohmann::json::array());
      batches_.push_back(Batch{session, first, lines.size()});
      log_line_count_ += lines.size();
      if (!keep_log_text_) return;
      uint64_t seq = first;
      for (const auto& l : lines) {
        logs_.push_back(
            LogLine{session, b.value("server_id", ""), seq++, l.value("line", ""), l.value("level", "")});
      }
    }
  }

  // One line of the gateway's output, on the reader thread.
  void TakeLine(const std::string& line) {
    const auto e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object()) return;
    std::lock_guard lock(mu_);
    Take(e);
    cv_.notify_all();
  }

  const bool keep_log_text_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int port_ = 0;
  int sent_ = 0;
  int hellos_ = 0;
  std::vector<nlohmann::json> results_;
  std::vector<Report> reports_;
  std::vector<LogLine> logs_;
  std::vector<Batch> batches_;
  uint64_t log_line_count_ = 0;
  testing::NodePeer peer_;  // last: its reader thread uses the members above
};

}  // namespace hv::service_e2e
