// Test support for the agent service: a service in a temporary data
// directory with its own registry, everything it sends out collected, the
// fake game server as a real child process, and a launcher whose processes
// cannot be killed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentctrl/agentctrl.h"
#include "core/log.h"
#include "serverstate/serverstate.h"
#include "supervisor/supervisor.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "ui/service.h"

namespace hv::ui::test {

using namespace std::chrono_literals;

// Puts the agent service under test with its outside edges replaced. ServiceHarness writes a
// config file into a fresh directory, and the callbacks it hands to the registry and the service
// copy what is sent into a mutex-guarded Outbox, which the test queries while the service runs. A
// test takes Options(), changes what it needs and passes the result to Make(). Those callbacks
// point back into the harness, so it must outlive the services made from it. FakeServer adds a
// real process the service did not start, UnkillableLauncher pretend ones that end only on
// request.
inline std::string FakeServerPath() { return HV_FAKESERVER; }

using testing::Eventually;

// Everything the service sent: page events and state reports.
class Outbox {
 public:
  struct Report {
    std::string server_id;
    std::string state;
    std::string detail;
    // Empty in a plain state report: ReportStates skips reports that carry a count, HasCountReport
    // looks for them.
    std::optional<int64_t> count;
    std::string source;
    bool first = false;
  };

  void Event(std::string_view name, const nlohmann::json& payload) {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), payload);
  }
  void AddBatch(const agentctrl::LogBatch& batch) {
    std::lock_guard lock(mu_);
    batches_.push_back(batch);
  }
  // Returns a copy, so the caller can walk it without the lock while the service keeps adding.
  std::vector<agentctrl::LogBatch> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  void AddReport(Report r) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(r));
  }
  std::vector<nlohmann::json> Events(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  std::vector<Report> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // The state words reported for `id` without a player count, in order.
  std::vector<std::string> ReportStates(std::string_view id) const {
    std::vector<std::string> out;
    // Reports() takes mu_ itself. The mutex is not recursive, so the methods built on Reports() or
    // Events() must not hold it when they call them.
    for (const auto& r : Reports()) {
      if (r.server_id == id && !r.count) out.push_back(r.state);
    }
    return out;
  }
  bool HasCountReport(std::string_view id, int64_t count) const {
    for (const auto& r : Reports()) {
      // An empty count never equals a number, so asking for 0 does not match a report without a
      // count.
      if (r.server_id == id && r.count == count && r.source == "slp" && r.state == "online") return true;
    }
    return false;
  }
  // The texts of the console lines, in order.
  std::vector<std::string> ConsoleTexts() const {
    std::vector<std::string> out;
    for (const auto& e : Events(kEventConsoleLine)) out.push_back(e.value("text", ""));
    return out;
  }
  // The texts of the console lines that begin with `prefix`, in order.
  std::vector<std::string> ConsoleStarting(std::string_view prefix) const {
    std::vector<std::string> out;
    // Moving the strings out is fine here: ConsoleTexts() built this vector for the call, and the
    // stored events stay as they were.
    for (std::string& t : ConsoleTexts()) {
      if (t.starts_with(prefix)) out.push_back(std::move(t));
    }
    return out;
  }
  bool HasConsole(std::string_view text) const {
    for (const auto& e : Events(kEventConsoleLine)) {
      // The whole text must match, not a part of it. An event with no "text" counts as the empty
      // string.
      if (e.value("text", "") == text) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<Report> reports_;
  std::vector<agentctrl::LogBatch> batches_;
};

// Blocks until `ctx` ends; the wait between player polls in tests.
inline Error WaitForEnd(const Context& ctx, Context::Clock::duration) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true and nobody else can reach this condition variable to notify it, so
  // only the end of `ctx` lets the wait return. The duration is ignored.
  ctx.Wait(cv, lock, [] { return false; });
  return ctx.err();
}

class ServiceHarness {
 public:
  ServiceHarness() {
    registry.RegisterLogSender([this](const agentctrl::LogBatch& batch) { out.AddBatch(batch); });
    registry.RegisterReporter([this](std::string_view id, std::string_view state, std::string_view detail,
                                     std::optional<int64_t> count, std::string_view source, bool first) {
      out.AddReport(
          {std::string(id), std::string(state), std::string(detail), count, std::string(source), first});
    });
    // Each inner pair is a two-element list starting with a string, which makes nlohmann::json
    // build an object and not an array. PutFile also creates the "Halvorn" folder.
    testing::PutFile(ConfigPath(), nlohmann::json{{"servers_dir", (tmp.Path() / "servers").string()},
                                                  {"runtimes_dir", (tmp.Path() / "runtimes").string()},
                                                  {"cache_dir", (tmp.Path() / "cache").string()},
                                                  {"backups_dir", (tmp.Path() / "backups").string()}}
                                       .dump());
  }

  std::filesystem::path ConfigDir() const { return tmp.Path() / "Halvorn"; }
  std::filesystem::path ConfigPath() const { return ConfigDir() / "config.json"; }
  serverstate::Store Store() const { return serverstate::Store(ConfigDir() / "serverstate"); }

  ServiceOptions Options() {
    ServiceOptions o;
    o.logger = log::Logger([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      logs_ += std::string(line);
      // Keeps one entry per line whether or not the logger ends its lines: "a" followed by "b\n"
      // is stored as "a\nb\n".
      if (!logs_.ends_with('\n')) logs_ += '\n';
    });
    o.version = "1.2.3-test";
    o.config_path = ConfigPath();
    o.emit = [this](std::string_view name, const nlohmann::json& payload) { out.Event(name, payload); };
    o.game_domain = "example.net";
    o.registry = &registry;
    o.linked = [] { return false; };
    // Fails at once without touching the network; a test that wants player counts puts its own
    // ping here.
    o.player_poll.ping = [](const Context&, std::string_view) -> Result<slp::Status> {
      return Error("no server list ping in this test");
    };
    o.player_poll.wait = WaitForEnd;
    // The watch looks once, at the start, unless a test gives it a clock.
    o.watch.ping = o.player_poll.ping;
    o.watch.wait = [](const Context& ctx, std::chrono::nanoseconds d) {
      // The cast only satisfies the parameter's type, since a clock with coarser ticks than
      // nanoseconds does not convert implicitly. The value itself goes unused.
      return WaitForEnd(ctx, std::chrono::duration_cast<Context::Clock::duration>(d));
    };
    o.remount_stop_timeout = 20s;
    o.log_flush_every = 10ms;
    return o;
  }
  std::shared_ptr<AgentService> Make() { return Make(Options()); }
  std::shared_ptr<AgentService> Make(ServiceOptions o) {
    return std::make_shared<AgentService>(std::move(o));
  }

  std::string Logs() const {
    std::lock_guard lock(log_mu_);
    return logs_;
  }
  bool WaitFor(const std::function<bool()>& pred) { return Eventually(pred); }

  // A record of the built-in vanilla recipe run by the fake game server.
  static serverstate::Record BaseRecord(std::string id, std::string dir, std::vector<std::string> args) {
    serverstate::Record r;
    r.server_id = std::move(id);
    r.world_name = "Frost Peak";
    r.game_id = "minecraft-java";
    r.game_label = "Minecraft Java Edition Server";
    r.version = "latest_release";
    r.max_players = 10;
    r.server_dir = std::move(dir);
    r.exe = FakeServerPath();
    r.args = std::move(args);
    r.stop = {{"stdin", "stop", 10}, {"kill", "", 0}};
    // Needs digits on both sides of the point: "Done (0.1s)!" matches, "Done (5s)!" does not.
    // `args` must make the fake server print such a line if the test expects it to become ready.
    r.ready_pattern = R"(Done \(\d+\.\d+s\)!)";
    r.ram_cap_gb = 4;
    return r;
  }
  serverstate::Record Record(std::string id, std::vector<std::string> args) const {
    // The server directory is the temporary directory itself, not the "servers" folder named in
    // the config.
    return BaseRecord(std::move(id), tmp.Path().string(), std::move(args));
  }

  // Declared first and so destroyed last, after the registry and the outbox.
  testing::TempDir tmp;
  agentctrl::Registry registry;
  Outbox out;

 private:
  mutable std::mutex log_mu_;
  std::string logs_;
};

// The fake game server started by the test itself, as an earlier agent
// would have left it.
class FakeServer {
 public:
  FakeServer(const std::filesystem::path& dir, std::vector<std::string> args) {
    supervisor::ExecLauncher launcher(supervisor::ExecLauncher::Options{.new_session = true});
    supervisor::Spec spec;
    spec.server_id = "orphan";
    spec.dir = dir.string();
    spec.exe = FakeServerPath();
    spec.args = std::move(args);
    auto proc = launcher.Launch(Context(), spec);
    EXPECT_TRUE(proc.ok()) << proc.error().message();
    // A failed launch is recorded as a test failure but does not throw. proc_ stays null, which
    // the destructor and Ended() both check for.
    if (!proc.ok()) return;
    proc_ = *proc;
    // The identity is not part of the Process interface, so it is asked for separately. `identity`
    // keeps its default value when the process does not offer one or the query fails.
    auto* ident = dynamic_cast<supervisor::ProcessIdentity*>(proc_.get());
    if (ident != nullptr) {
      if (auto id = ident->OSIdentity()) identity = *id;
    }
  }
  ~FakeServer() {
    if (proc_) {
      (void)proc_->Kill();
      // Waits after the kill so that the child is gone before the test goes on to remove its
      // directory.
      proc_->Done().Wait();
    }
  }
  bool Ended() const {
    // False also when the launch failed, so a server that never ran is not taken for one that
    // ended.
    return proc_ && Eventually([&] { return proc_->Done().Fired(); });
  }

  supervisor::Identity identity;

 private:
  std::shared_ptr<supervisor::Process> proc_;
};

// Processes that ignore every kill until EndAll.
class UnkillableLauncher : public supervisor::Launcher {
 public:
  // Refers back to its launcher to count kills, so the launcher must outlive each process it
  // handed out, including those the service still holds.
  class Proc : public supervisor::Process {
   public:
    explicit Proc(UnkillableLauncher& owner) : owner_(owner) {}
    supervisor::DoneSignal Done() const override { return supervisor::DoneSignal(done_.get_token()); }
    Error Err() const override { return Error(); }
    Error Kill() override {
      ++owner_.kills;
      // Reports success although the process lives on: the caller learns the truth only from
      // Done(), which has not fired.
      return Error();
    }
    Error WriteStdin(const Context&, std::string_view) override { return Error("stdin closed"); }
    void End() { done_.request_stop(); }

   private:
    UnkillableLauncher& owner_;
    std::stop_source done_;
  };

  Result<std::shared_ptr<supervisor::Process>> Launch(const Context&, const supervisor::Spec&) override {
    auto p = std::make_shared<Proc>(*this);
    std::lock_guard lock(mu_);
    // Keeps a reference of its own, so EndAll also reaches processes whose caller has let go of
    // them.
    procs_.push_back(p);
    return std::shared_ptr<supervisor::Process>(p);
  }
  void EndAll() {
    std::lock_guard lock(mu_);
    // request_stop runs the token's callbacks on this thread while mu_ is held, so such a callback
    // must not call Launch. Processes launched after this call are not ended by it.
    for (auto& p : procs_) p->End();
  }

  // Total over all processes of this launcher; atomic because Kill does not take mu_.
  std::atomic<int> kills{0};

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Proc>> procs_;
};

}  // namespace hv::ui::test
