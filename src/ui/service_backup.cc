// The service's side of backups: the hooks BackupFlow talks to the mounted
// server through, and the service's backup methods.
#include <utility>

#include "ui/console_commands.h"
#include "ui/internal/service_mount.h"
#include "ui/service.h"

namespace hv::ui {

// Adapter that lets BackupFlow reach the service without knowing its type. Calls forward to s_,
// which must outlive this object; the only state of its own is the operation lease, kept from
// TryBeginOperation until EndOperation.
class AgentService::BackupHostImpl : public BackupHost {
 public:
  explicit BackupHostImpl(AgentService& s) : s_(s) {}

  std::optional<MountedServer> Mounted() override {
    // One lock covers both reads, so the record and the state belong to the same moment.
    std::lock_guard lock(s_.mu_);
    if (!s_.mount_) return std::nullopt;
    return MountedServer{s_.mount_->record, s_.state_};
  }

  bool IsServerRunning() override { return s_.IsServerRunning(); }

  ProcessAttachment Attachment() override {
    // The shared_ptr keeps the mount alive through the checks below, even if the service unmounts
    // meanwhile.
    std::shared_ptr<Mount> mount = s_.CurrentMount();
    if (!mount || !mount->tracking) return ProcessAttachment::kNoLauncher;
    auto proc = mount->tracking->Current();
    // A process that is still tracked but has already exited counts as no process.
    if (!proc || proc->Done().Fired()) return ProcessAttachment::kNoProcess;
    return ProcessAttachment::kAttached;
  }

  // Renames two service errors to the ones the backup side uses; success and other errors pass
  // through unchanged.
  Error WriteStdin(std::string_view command) override {
    Error e = s_.WriteServerStdin(s_.life_, command);
    if (e.Is(kErrNoServerConfigured)) return kErrNoProcessAttached;
    if (e.Is(kErrProcessNotRunning)) return kErrServerProcessNotRunning;
    return e;
  }

  std::unique_ptr<ConsoleSubscription> WatchConsole(
      std::function<void(const console::ConsoleLine&)> on_line) override {
    return std::make_unique<Listener>(s_, s_.AddConsoleListener(std::move(on_line)));
  }

  void PushConsole(console::Kind kind, std::string_view text) override { s_.PushConsole(kind, text); }

  void Emit(std::string_view name, const nlohmann::ordered_json& payload) override { s_.Emit(name, payload); }

  bool TryBeginOperation(std::string_view what) override {
    // A refused lease returns before lease_ is touched, so a failed attempt leaves a lease already
    // held in place.
    auto lease = s_.TryBeginOperation(what);
    if (!lease.ok()) return false;
    std::lock_guard lock(mu_);
    lease_ = std::move(lease).value();
    return true;
  }

  void EndOperation() override {
    // Declared outside the locked block, so the lease is given back by its destructor after mu_ is
    // released.
    OperationLease lease;
    {
      std::lock_guard lock(mu_);
      lease = std::move(lease_);
    }
  }

  std::filesystem::path BackupsDir() override { return s_.cfg_->BackupsDir(); }

  BackupPolicy Policy() override {
    // Settings are read on each call, so a change applies from the next Policy() on.
    const settings::WatchSettings w = settings::ReadWatchSettings(*s_.cfg_);
    BackupPolicy policy;
    policy.tiers = backup::RetentionTiers{
        std::chrono::hours(static_cast<int64_t>(w.backup_keep_all_h)),
        static_cast<int>(w.backup_keep_daily_d),
        static_cast<int>(w.backup_keep_weekly_w),
    };
    // Gigabytes are 1024-based: a setting of 2 gives 2147483648 bytes.
    policy.min_free_bytes = static_cast<uint64_t>(w.backup_min_free_gb * 1024.0 * 1024.0 * 1024.0);
    return policy;
  }

 private:
  class Listener : public ConsoleSubscription {
   public:
    Listener(AgentService& s, uint64_t id) : s_(s), id_(id) {}
    ~Listener() override { s_.RemoveConsoleListener(id_); }

   private:
    AgentService& s_;
    uint64_t id_;
  };

  AgentService& s_;
  std::mutex mu_;
  OperationLease lease_;  // guarded by mu_
};

void AgentService::StartBackups(const WatchOptions::Clock& now) {
  // The host must exist before the flow, which is built on a reference to it.
  backup_host_ = std::make_shared<BackupHostImpl>(*this);
  BackupFlowOptions options;
  options.logger = logger_;
  options.agent_version = version_;
  // An empty clock leaves the engine's own time source in place.
  if (now) options.configure_engine = [now](backup::Engine& engine) { engine.now = now; };
  backups_ = std::make_unique<BackupFlow>(*backup_host_, std::move(options));
  // The gateway's BACKUP command.
  SetBackupHandler([this] { return CreateBackup(); });
}

// Needs StartBackups to have run, since backups_ is dereferenced unchecked; the same holds for the
// two methods below.
Error AgentService::CreateBackup() { return backups_->CreateBackup(); }

Error AgentService::RestoreBackup(const Context& ctx, std::string_view file) {
  return backups_->RestoreBackup(ctx, file);
}

Result<std::vector<BackupInfo>> AgentService::ListBackups() { return backups_->ListBackups(); }

}  // namespace hv::ui
