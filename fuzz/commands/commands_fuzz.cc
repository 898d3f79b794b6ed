// Sequences of gateway commands into the command bridge: each one either the
// fuzz bytes decoded as a Command message or a Command built field by field
// from them (replayed ids, every type and a few unknown ones, blank console
// lines, consent times at the edges), against a commander whose answers the
// bytes pick too. Every command gets exactly one answer from the table, and
// no command id ever runs twice; a replay gets no answer at all. The same
// sequence then goes through the concurrent runner, with the same rules.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "agentctrl/agentctrl.h"
#include "agentgw/v1/agent.pb.h"
#include "app/command_bridge.h"
#include "core/log.h"
#include "fuzz/support/fuzz_support.h"

namespace {

namespace gw = agentgw::v1;
using hv::fuzzing::Fail;

// The answers a command may get: "" with ok, one of the others without.
const std::set<std::string> kErrorClasses = {
    "invalid_command", "unsupported_action", "agent_unavailable", "unknown_server",
    "needs_confirm",   "server_offline",     "command_failed",    "internal"};

class Outbox : public hv::app::GatewayOutbox {
 public:
  void SendResult(const gw::CommandResult& result) override {
    std::lock_guard lock(mu_);
    results_.push_back(result);
  }
  void ReportServerState(const gw::ServerStateReport&) override {}
  void SendLogBatch(gw::LogBatch) override {}

  std::vector<gw::CommandResult> Take() {
    std::lock_guard lock(mu_);
    return std::move(results_);
  }

 private:
  std::mutex mu_;
  std::vector<gw::CommandResult> results_;
};

// Records every action it is asked for; answers each with the next of the
// answers it was given (round and round).
class Commander : public hv::agentctrl::Commander {
 public:
  Commander(std::string hosted, std::vector<uint8_t> answers)
      : hosted_(std::move(hosted)), answers_(std::move(answers)) {}

  hv::Error BackupServer() override { return Act("backup", {}); }
  std::string CurrentServerID() override { return hosted_; }
  hv::Error InstallServer(const hv::agentctrl::InstallRequest& req) override {
    if (req.recipe_id.empty()) Fail("install without a recipe");
    return Act("install", req.server_id);
  }
  hv::Error RestartServer() override { return Act("restart", {}); }
  hv::Error SendConsole(std::string_view line, bool) override {
    if (line.empty() || hv::app::TrimSpace(line) != line) Fail("console line not trimmed", line);
    return Act("console", line);
  }
  hv::Error StartServer() override { return Act("start", {}); }
  hv::Error StopServer() override { return Act("stop", {}); }

  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  hv::Error Act(std::string_view, std::string_view) {
    uint8_t answer = 0;
    {
      std::lock_guard lock(mu_);
      if (!answers_.empty()) answer = answers_[calls_ % answers_.size()];
      ++calls_;
    }
    switch (answer % 5) {
      case 1:
        return hv::agentctrl::kErrNeedsConfirmation;
      case 2:
        return hv::agentctrl::kErrServerNotRunning;
      case 3:
        return hv::Error("the action failed");
      case 4:
        throw std::runtime_error("the handler threw");
      default:
        return {};
    }
  }

  const std::string hosted_;
  const std::vector<uint8_t> answers_;
  std::mutex mu_;
  size_t calls_ = 0;
};

std::string Pick(FuzzedDataProvider& in, const std::vector<std::string>& pool) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(24);
  return pool[in.ConsumeIntegralInRange<size_t>(0, pool.size() - 1)];
}

gw::Command Build(FuzzedDataProvider& in) {
  static const std::vector<std::string> kIds = {"", "c1", "c2", "c3"};
  static const std::vector<std::string> kServers = {"", "srv-1", "srv-2"};
  static const std::vector<std::string> kLines = {"", "  ", "\u3000say hi\u00a0", "op steve", "\u2028"};
  gw::Command cmd;
  cmd.set_command_id(Pick(in, kIds));
  cmd.set_type(static_cast<gw::CommandType>(in.ConsumeIntegralInRange<int>(-2, 10)));
  cmd.set_server_id(Pick(in, kServers));
  if (in.ConsumeBool()) cmd.set_recipe_id(in.ConsumeRandomLengthString(16));
  if (in.ConsumeBool()) cmd.set_recipe_version(in.ConsumeRandomLengthString(16));
  cmd.set_console_line(Pick(in, kLines));
  cmd.set_console_confirmed(in.ConsumeBool());
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n)
    (*cmd.mutable_config_values())[in.ConsumeRandomLengthString(8)] = in.ConsumeRandomLengthString(8);
  if (in.ConsumeBool()) {
    gw::InstallConsent* consent = cmd.mutable_consent();
    consent->set_eula_accepted(in.ConsumeBool());
    consent->set_consented_by(in.ConsumeRandomLengthString(16));
    if (in.ConsumeBool()) {
      consent->mutable_consented_at()->set_seconds(in.ConsumeIntegral<int64_t>());
      consent->mutable_consented_at()->set_nanos(in.ConsumeIntegral<int32_t>());
    }
  }
  return cmd;
}

std::vector<gw::Command> Commands(FuzzedDataProvider& in) {
  std::vector<gw::Command> out;
  while (in.remaining_bytes() > 0 && out.size() < 32) {
    if (in.ConsumeBool()) {
      gw::Command cmd;
      if (cmd.ParseFromString(in.ConsumeRandomLengthString(512))) out.push_back(std::move(cmd));
    } else {
      out.push_back(Build(in));
    }
  }
  return out;
}

void CheckAnswer(const gw::Command& cmd, const gw::CommandResult& result) {
  if (result.command_id() != cmd.command_id()) Fail("answer for another command", result.command_id());
  if (result.ok() != result.error_class().empty()) Fail("ok and error class disagree", result.error_class());
  if (!result.ok() && !kErrorClasses.contains(result.error_class()))
    Fail("an answer outside the table", result.error_class());
}

// One command at a time, in order: each answer is checked against its command.
void InOrder(const std::vector<gw::Command>& commands, Commander* commander) {
  hv::agentctrl::Registry registry;
  std::shared_ptr<Commander> owned(commander, [](Commander*) {});
  if (commander != nullptr) registry.Register(owned);
  hv::app::SeenCommands seen;
  Outbox outbox;
  const hv::log::Logger logger;
  std::set<std::string> ran;
  for (const gw::Command& cmd : commands) {
    const size_t calls_before = commander ? commander->Calls() : 0;
    const bool replay = !cmd.command_id().empty() && ran.contains(cmd.command_id());
    hv::app::OnGatewayCommand(logger, outbox, cmd, registry, seen);
    const size_t calls = (commander ? commander->Calls() : 0) - calls_before;
    const std::vector<gw::CommandResult> results = outbox.Take();
    if (replay) {
      if (!results.empty() || calls != 0) Fail("a replayed command was answered or ran", cmd.command_id());
      continue;
    }
    if (results.size() != 1) Fail("a command got no answer or several", cmd.ShortDebugString());
    CheckAnswer(cmd, results[0]);
    if (calls > 1) Fail("one command ran several actions", cmd.ShortDebugString());
    if (results[0].ok() && calls != 1) Fail("ok without running the command", cmd.ShortDebugString());
    if (cmd.command_id().empty() && calls != 0) Fail("a command without an id ran", cmd.ShortDebugString());
    if (!cmd.command_id().empty()) ran.insert(cmd.command_id());
  }
}

// All at once through the runner: no id is answered twice, and no answer is
// for a command that was not sent.
void Concurrently(const std::vector<gw::Command>& commands, Commander& commander) {
  hv::agentctrl::Registry registry;
  registry.Register(std::shared_ptr<Commander>(&commander, [](Commander*) {}));
  hv::app::SeenCommands seen;
  auto outbox = std::make_shared<Outbox>();
  std::map<std::string, int> sent;
  {
    hv::app::CommandRunner runner(hv::log::Logger(), outbox, registry, seen);
    for (const gw::Command& cmd : commands) {
      ++sent[cmd.command_id()];
      runner.OnCommand(cmd);
    }
  }
  std::map<std::string, int> answered;
  for (const gw::CommandResult& r : outbox->Take()) {
    if (!sent.contains(r.command_id())) Fail("an answer for a command never sent", r.command_id());
    if (++answered[r.command_id()] > 1 && !r.command_id().empty())
      Fail("a command id answered twice", r.command_id());
    if (r.ok() != r.error_class().empty() || (!r.ok() && !kErrorClasses.contains(r.error_class())))
      Fail("an answer outside the table", r.error_class());
  }
  if (answered[""] > sent[""]) Fail("more answers than commands without an id");
}

}  // namespace

// Messages whose strings are not UTF-8 are refused by the decoder, which
// says so on standard error every time: not worth reading here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool registered = in.ConsumeBool();
  const std::string hosted = in.ConsumeBool() ? "srv-1" : "";
  const std::vector<uint8_t> answers = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 8));
  const std::vector<gw::Command> commands = Commands(in);

  Commander commander(hosted, answers);
  InOrder(commands, registered ? &commander : nullptr);
  Commander again(hosted, answers);
  Concurrently(commands, again);
  return 0;
}
