// The service's side of its watch: the hooks WatchFlow sees the mounted
// server through.
#include <utility>

#include "catalog/catalog.h"
#include "platform/process_usage.h"
#include "ui/console_commands.h"
#include "ui/internal/service_mount.h"
#include "ui/service.h"

namespace hv::ui {

// Connects the service to the loop that watches its server: the watch polls a snapshot of the
// mounted server, and its decisions to stop, restart, send a command or back up become calls on
// the service. StartWatch creates this adapter first, because the WatchFlow built next is given a
// reference to it, and starts the watch last. Live server state is copied under the service's
// mutex, while values taken from the recipe are cached here without a lock.
class AgentService::WatchHostImpl : public WatchHost {
 public:
  explicit WatchHostImpl(AgentService& s) : s_(s) {}

  std::optional<Server> Mounted() override {
    Server server;
    {
      // The lock covers just the copying, so loading a recipe and compiling its query below do not
      // hold up other users of mu_.
      std::lock_guard lock(s_.mu_);
      if (!s_.mount_) return std::nullopt;
      server.record = s_.mount_->record;
      server.state = s_.state_;
      server.players = s_.player_count_;
      server.operation = !s_.operation_.empty();
    }
    // What the recipe says is read once per game, not on every tick.
    if (server.record.game_id != game_id_) {
      // The id is stored before the load, so a recipe that fails to load is not tried again on
      // each tick. Clearing the three values first keeps the previous game's settings from
      // carrying over.
      game_id_ = server.record.game_id;
      probe_.clear();
      broadcast_.clear();
      tick_query_.reset();
      if (auto recipe = catalog::LoadEmbeddedRecipe(game_id_); recipe.ok()) {
        probe_ = PlayerPollAddress(*recipe).value_or("");
        if (recipe->command_channel && recipe->command_channel->broadcast) {
          broadcast_ = recipe->command_channel->broadcast->command;
        }
        if (recipe->command_channel && recipe->command_channel->tick_query) {
          auto query = watch::CompiledTickQuery::Compile(*recipe->command_channel->tick_query);
          // A query that does not compile leaves the pointer null; the probe and broadcast are
          // still used.
          if (query.ok()) tick_query_ = *query;
        }
      }
    }
    server.probe = probe_;
    server.broadcast = broadcast_;
    server.tick_query = tick_query_;
    return server;
  }

  settings::WatchSettings Settings() override { return settings::ReadWatchSettings(*s_.cfg_); }

  void PushConsole(console::Kind kind, std::string_view text) override { s_.PushConsole(kind, text); }

  Error StopHung(std::string_view detail) override {
    // The shared pointer keeps the mount alive until the stop returns, even if the service drops
    // it meanwhile.
    std::shared_ptr<Mount> mount = s_.CurrentMount();
    if (!mount) return kErrNoServerConfigured;
    serverstate::Record record;
    {
      std::lock_guard lock(s_.mu_);
      record = mount->record;
    }
    auto [ctx, cancel] = Context().WithTimeout(
        std::chrono::duration_cast<Context::Clock::duration>(StopDeadline(record, s_.stop_grace_)));
    Error e = mount->sup->StopAsCrash(ctx, record.server_id, std::string(detail));
    cancel();
    return e;
  }

  Error RestartServer() override { return s_.RestartServer(); }

  Error SendCommand(std::string_view command) override {
    // The echo comes before the write, so "save" shows as "> save" even when the write fails.
    s_.PushConsole(console::Kind::kPlain, std::string("> ") + std::string(command));
    return s_.WriteServerStdin(s_.life_, command);
  }

  std::unique_ptr<ConsoleSubscription> WatchConsole(
      std::function<void(const console::ConsoleLine&)> on_line) override {
    // Destroying the returned object removes the listener, so it must not outlive the service it
    // refers to.
    return std::make_unique<Subscription>(s_, s_.AddConsoleListener(std::move(on_line)));
  }

  Error ScheduledBackup(const Context& ctx) override { return s_.backups_->ScheduledBackup(ctx); }

  std::optional<watch::SysTime> NewestBackup() override {
    auto list = s_.ListBackups();
    // A failed listing and an empty one both read as no backup. Otherwise the first entry counts
    // as the newest, which relies on the order ListBackups returns.
    if (!list.ok() || list->empty()) return std::nullopt;
    return watch::SysTime(std::chrono::milliseconds(list->front().created_at_ms));
  }

  std::filesystem::path HistoryDir() override { return s_.cfg_->Path().parent_path() / "health"; }

 private:
  class Subscription : public ConsoleSubscription {
   public:
    Subscription(AgentService& s, uint64_t id) : s_(s), id_(id) {}
    ~Subscription() override { s_.RemoveConsoleListener(id_); }

   private:
    AgentService& s_;
    uint64_t id_;
  };

  AgentService& s_;
  // The recipe's probe address, broadcast command and tick query of
  // `game_id_`; only the watch's thread calls Mounted.
  std::string game_id_;
  std::string probe_;
  std::string broadcast_;
  std::shared_ptr<const watch::CompiledTickQuery> tick_query_;
};

void AgentService::StartWatch(WatchOptions options) {
  watch_host_ = std::make_shared<WatchHostImpl>(*this);
  if (!options.logger) options.logger = logger_;
  // The watch's samples of the server's process are also the page's
  // figures while no page looks (its sampler sleeps then).
  if (!options.sample_process) options.sample_process = platform::SampleProcessUsage;
  // The wrapper passes on the whole result, so failed readings reach usage_sampler_ too.
  options.sample_process = [this, sample = std::move(options.sample_process)](int64_t pid) {
    Result<platform::ProcessUsage> usage = sample(pid);
    usage_sampler_.Offer(pid, usage);
    return usage;
  };
  watch_ = std::make_unique<WatchFlow>(*watch_host_, std::move(options));
  watch_->Start();
}

std::vector<watch::HealthSample> AgentService::GetHealthHistory() {
  // Without a mount the history is empty, whatever the watch has recorded. With one, StartWatch
  // must already have created watch_.
  if (!CurrentMount()) return {};
  return watch_->History();
}

}  // namespace hv::ui
