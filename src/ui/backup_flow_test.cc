// Backups in the service against a real stand-in server process (it answers
// save-off / save-all flush / save-on like Minecraft and prints "Saved the
// game" only after flushing), a real console ring fed by the process's
// output, a real backups directory, and archives checked with Info-ZIP and
// Python's zipfile.
#include "ui/backup_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "backuptest/world.h"
#include "catalog/catalog.h"
#include "core/context.h"
#include "core/format.h"
#include "platform/process.h"
#include "supervisor/supervisor.h"
#include "ui/console_commands.h"

namespace hv::ui {
namespace {

namespace fs = std::filesystem;
using backuptest::FileText;
using backuptest::FixtureDir;
using backuptest::MakeWorld;
using backuptest::PutFile;
using backuptest::Shell;
using backuptest::TempDir;
using backuptest::TreeHash;
using console::ConsoleLine;
using console::Kind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using enum supervisor::State;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Long enough for any honest run on a loaded machine; a hang fails instead of
// blocking the suite.
constexpr auto kPatience = 120s;

// The service's side as the flow sees it: a mounted record and state word, a
// real console ring fed by a real process's output, the operation slot.
class TestHost : public BackupHost {
 public:
  // The directory is handed back unchanged by BackupsDir; the archives are then looked for in its
  // srv-1 subdirectory, after the id that Mount sets.
  explicit TestHost(fs::path backups) : backups_(std::move(backups)) {}
  // The child writes into ring_, so it has to be gone before the ring and the locks behind it are
  // destroyed.
  ~TestHost() override { StopProcess(); }

  // --- BackupHost
  std::optional<MountedServer> Mounted() override {
    std::lock_guard lock(mu_);
    return mounted_;
  }
  bool IsServerRunning() override {
    std::lock_guard lock(mu_);
    // Kept apart from the state word in mounted_, so that a test can make the two disagree, as
    // they do around a stop or a ready time-out.
    return supervisor_running_;
  }
  ProcessAttachment Attachment() override {
    std::lock_guard lock(mu_);
    // The launcher is tested first, so an adopted process counts as attached only when launcher_
    // is set as well; SetAdopted sets both.
    if (!launcher_) return ProcessAttachment::kNoLauncher;
    return child_ || adopted_ ? ProcessAttachment::kAttached : ProcessAttachment::kNoProcess;
  }
  Error WriteStdin(std::string_view command) override {
    std::lock_guard lock(mu_);
    // An adopted process passes the Attachment check and fails only here, which is the path the
    // sender turns into its own message about the console.
    if (adopted_) return supervisor::kErrStdinUnavailable;
    if (!child_) return Error("no process");
    return child_->WriteStdin(Context(), std::string(command) + "\n");
  }
  std::unique_ptr<ConsoleSubscription> WatchConsole(
      std::function<void(const ConsoleLine&)> on_line) override {
    std::lock_guard lock(subs_->mu);
    // Ids only grow, so a subscription that ends late cannot remove a newer callback by mistake.
    const int id = subs_->next++;
    subs_->by_id[id] = std::move(on_line);
    return std::make_unique<Sub>(subs_, id);
  }
  // Takes no lock of its own. The push comes back through OnLine, which locks what it needs.
  void PushConsole(Kind kind, std::string_view text) override { ring_.Push(kind, text); }
  void Emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    // Stored as one text, so a comparison covers the event name, the key order and the values
    // together.
    events_.push_back(std::string(name) + " " + payload.dump());
  }
  bool TryBeginOperation(std::string_view what) override {
    std::lock_guard lock(mu_);
    if (operation_) return false;
    operation_ = std::string(what);
    return true;
  }
  void EndOperation() override {
    std::lock_guard lock(mu_);
    operation_.reset();
    // Wakes AwaitOutcome, which waits for the slot to become free.
    cv_.notify_all();
  }
  fs::path BackupsDir() override { return backups_; }

  // --- The test's controls
  void Mount(const fs::path& dir, supervisor::State state, std::string game = "minecraft-java") {
    std::lock_guard lock(mu_);
    MountedServer m;
    m.record.server_id = "srv-1";
    m.record.server_dir = dir.string();
    m.record.game_id = std::move(game);
    m.record.version = "1.21.4";
    m.state = state;
    mounted_ = std::move(m);
  }
  void SetState(supervisor::State state) {
    std::lock_guard lock(mu_);
    // Needs an earlier Mount, since it writes through the optional without testing it.
    mounted_->state = state;
  }
  void SetSupervisorRunning(bool running) {
    std::lock_guard lock(mu_);
    supervisor_running_ = running;
  }
  void SetLauncherWithoutProcess() {
    std::lock_guard lock(mu_);
    launcher_ = true;
  }
  void SetAdopted() {
    std::lock_guard lock(mu_);
    launcher_ = true;
    adopted_ = true;
  }
  void HoldOperation(std::string what) {
    std::lock_guard lock(mu_);
    // Overwrites the slot without asking, to play another holder. Nothing gives it back, so
    // AwaitOutcome would time out afterwards.
    operation_ = std::move(what);
  }
  // Starts the stand-in in `dir` and waits for its ready line.
  void StartStandIn(const fs::path& dir, const std::string& flush_seconds = "0.3") {
    platform::LaunchOptions o;
    o.exe = "python3";
    o.args = {FixtureDir() + "/fake_minecraft.py", dir.string(), flush_seconds};
    // The child's output enters the same ring as the agent's notes, so watchers see both kinds of
    // line.
    o.output = ring_.Writer();
    auto child = platform::Child::Start(o);
    // An ASSERT in a helper leaves only the helper, not the test that called it.
    ASSERT_TRUE(child.ok()) << child.error().message();
    {
      std::lock_guard lock(mu_);
      // The three fields change under one lock, so Attachment and IsServerRunning start to report
      // the new process together.
      child_ = std::move(child).value();
      launcher_ = true;
      supervisor_running_ = true;
    }
    // AwaitLine also looks at lines that have already arrived, so a ready line printed before this
    // call still counts.
    ASSERT_TRUE(AwaitLine([](const ConsoleLine& l) { return l.text.find("Done (") != std::string::npos; }));
  }
  void StopProcess() {
    std::unique_ptr<platform::Child> child;
    {
      std::lock_guard lock(mu_);
      // The child is moved out under the lock but killed and waited for outside it, so other host
      // calls are not held up. A second call finds null and returns, which lets tests stop the
      // process before the destructor does.
      child = std::move(child_);
      supervisor_running_ = false;
    }
    if (!child) return;
    (void)child->Kill();
    Error end;
    child->Wait(std::stop_token(), &end);
  }
  // Waits (bounded) until a line of the ring satisfies `pred`.
  bool AwaitLine(const std::function<bool(const ConsoleLine&)>& pred) {
    std::unique_lock lock(lines_mu_);
    // Each wake-up scans the history from its first line, so a predicate can be met by a line from
    // long ago. Choose a text that occurs only at the moment of interest.
    return lines_cv_.wait_for(lock, kPatience, [&] {
      for (const ConsoleLine& l : lines_)
        if (pred(l)) return true;
      return false;
    });
  }
  // Waits (bounded) for the backup task's last console note.
  ConsoleLine AwaitOutcome() {
    ConsoleLine out;
    // The search starts at the oldest line, so this yields the first backup outcome of the host's
    // life, even after several backups.
    EXPECT_TRUE(AwaitLine([&](const ConsoleLine& l) {
      if (l.text.starts_with("[Agent] Backup complete") || l.text.starts_with("[Agent] Backup failed")) {
        out = l;
        return true;
      }
      return false;
    }));
    std::unique_lock lock(mu_);
    // The note is pushed before the slot is released. Without this second wait, a test that starts
    // another operation right away could be refused.
    EXPECT_TRUE(cv_.wait_for(lock, kPatience, [&] { return !operation_; }));
    return out;
  }
  std::vector<ConsoleLine> Lines() {
    std::lock_guard lock(lines_mu_);
    // Returns a copy, so the caller can walk it while new lines keep arriving.
    return lines_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const ConsoleLine& l : Lines()) out.push_back(l.text);
    return out;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  console::ConsoleRing& Ring() { return ring_; }

 private:
  struct Subs {
    // A mutex of its own, apart from mu_, because it is held while the callbacks run.
    std::mutex mu;
    int next = 0;
    std::map<int, std::function<void(const ConsoleLine&)>> by_id;
  };
  class Sub : public ConsoleSubscription {
   public:
    Sub(std::shared_ptr<Subs> subs, int id) : subs_(std::move(subs)), id_(id) {}
    ~Sub() override {
      // OnLine holds this lock during callbacks, so once the destructor has returned, the removed
      // callback is no longer running. For the same reason a callback must not destroy its own
      // subscription: it would wait for itself.
      std::lock_guard lock(subs_->mu);
      subs_->by_id.erase(id_);
    }

   private:
    std::shared_ptr<Subs> subs_;
    int id_;
  };

  void OnLine(const ConsoleLine& line) {
    {
      std::lock_guard lock(subs_->mu);
      // Watchers get the line before it is recorded below. When AwaitLine reports a line, the
      // watchers subscribed at that time have already received it.
      for (auto& [id, fn] : subs_->by_id) fn(line);
    }
    std::lock_guard lock(lines_mu_);
    lines_.push_back(line);
    lines_cv_.notify_all();
  }

  fs::path backups_;
  // Shared with each Sub, so a subscription that outlives the host can still unregister itself.
  std::shared_ptr<Subs> subs_ = std::make_shared<Subs>();
  std::mutex lines_mu_;
  std::condition_variable lines_cv_;
  std::vector<ConsoleLine> lines_;  // every line ever, unlike the ring
  // Declared after the subscribers and the line history, because its callback uses them; they are
  // built before the ring and destroyed after it.
  console::ConsoleRing ring_{[this](const ConsoleLine& l) { OnLine(l); }};

  // Guards the mount, process, slot and event fields below.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<MountedServer> mounted_;
  bool supervisor_running_ = false;
  bool launcher_ = false;
  bool adopted_ = false;
  std::unique_ptr<platform::Child> child_;
  // Holds the operation's name while the slot is taken; empty means free.
  std::optional<std::string> operation_;
  std::vector<std::string> events_;
};

// Python's zipfile (CRC, sizes and SHA-256 of every member against the
// manifest, the sidecar's archive hash) and Info-ZIP's test.
void CheckArchive(const fs::path& archive) {
  fs::path sidecar = archive;
  // Only the last extension is replaced: w.zip becomes w.manifest.json.
  sidecar.replace_extension(".manifest.json");
  EXPECT_EQ(Shell("python3 " + FixtureDir() + "/check_archive.py " + archive.string() + " " +
                  sidecar.string() + " > /dev/null"),
            0);
  // -t reads each member and checks its CRC without extracting anything; -qq keeps it silent, and
  // exit status 0 means no error was found.
  EXPECT_EQ(Shell("unzip -tqq " + archive.string()), 0);
}

std::vector<fs::path> Archives(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error_code overload a missing directory gives an empty range, so a test that expects
  // no archive works even if the backups directory was never created.
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".zip") out.push_back(e.path());
  // Directory order is unspecified; sorting makes the first and last entries repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// The "failed" progress event as the page receives it.
std::string FailedEvent(const std::string& detail) {
  // ordered_json keeps the keys in this order, which the text comparison with the recorded event
  // depends on.
  nlohmann::ordered_json j;
  j["phase"] = "failed";
  j["pct"] = 0;
  j["detail"] = detail;
  return "backup:progress " + j.dump();
}

class BackupFlowTest : public ::testing::Test {
 protected:
  TempDir server_;
  TempDir backups_;
  // Declared last and therefore destroyed first: the process is stopped while its server directory
  // and the backups directory still exist.
  TestHost host_{backups_.Path()};
};
using RestoreFlowTestBase = BackupFlowTest;

// --- Pure pieces ---------------------------------------------------------------

TEST(HumanBytesTest, Table) {
  // The values sit on both sides of each unit boundary. 1048575 is one byte short of a megabyte,
  // so it stays in KB, and 1023.999 rounds up to "1024.0 KB".
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {2147483648, "2.0 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(HumanBytes(n), text) << n;
}

TEST(CompileQuiesceTest, Table) {
  auto section = [](std::string type, std::string signal = "") {
    recipespec::Backup b;
    // Filled by position: type, pause, flush, signal, wait in seconds, resume. The checks below
    // rely on that order.
    b.quiesce = recipespec::BackupQuiesce{type, "save-off", "save-all flush", signal, 7, "save-on"};
    return std::optional<recipespec::Backup>(b);
  };
  // Four ways to ask for no quiesce: no section, a section without one, an empty type and the word
  // "none".
  for (const auto& none :
       {std::optional<recipespec::Backup>(), std::optional<recipespec::Backup>(recipespec::Backup{}),
        section(""), section("none")}) {
    auto q = CompileQuiesce(none);
    ASSERT_TRUE(q.ok());
    EXPECT_FALSE(q->has_value());
  }
  auto q = CompileQuiesce(section("console", "Saved the (game|world)"));
  // Stops the test before the dereferences below if either layer is empty; the outer one is the
  // Result, the inner one the optional.
  ASSERT_TRUE(q.ok() && q->has_value());
  EXPECT_EQ((*q)->pause, "save-off");
  EXPECT_EQ((*q)->flush, "save-all flush");
  EXPECT_EQ((*q)->resume, "save-on");
  EXPECT_EQ((*q)->max_flush_wait, 7s);
  ASSERT_NE((*q)->flushed_signal, nullptr);
  // The signal has to match anywhere in a line, since the server puts a thread and level prefix in
  // front of it.
  EXPECT_TRUE(RE2::PartialMatch("[Server thread/INFO]: Saved the world", *(*q)->flushed_signal));
  auto no_signal = CompileQuiesce(section("console"));
  ASSERT_TRUE(no_signal.ok() && no_signal->has_value());
  EXPECT_EQ((*no_signal)->flushed_signal, nullptr);

  EXPECT_EQ(CompileQuiesce(section("rcon")).error().message(),
            "backup quiesce type \"rcon\" is not supported by this agent yet");
  // Only the prefix is compared, because the rest is RE2's own wording.
  EXPECT_THAT(CompileQuiesce(section("console", "Saved (")).error().message(),
              StartsWith("recipe flushed_signal is not a valid regex: "));
}

TEST(BackupInfoTest, JsonKeysInOrder) {
  // The JSON text is compared as a whole, so a reordered key fails as surely as a wrong value.
  BackupInfo info{"world-20261216-101010.zip", 1765879810123, 42, 100, 3, "quiesced", "ab"};
  EXPECT_EQ(ToJson(info).dump(),
            R"({"file":"world-20261216-101010.zip","createdAtMs":1765879810123,"bytes":42,"totalBytes":100,)"
            R"("fileCount":3,"consistency":"quiesced","sha256":"ab"})");
  backup::Info engine_info;
  engine_info.file = "w.zip";
  // Uses an instant with a millisecond part, so a conversion that went through whole seconds would
  // lose the final 123.
  engine_info.created_at = backup::SystemTime(std::chrono::milliseconds(1765879810123));
  EXPECT_EQ(BackupInfoFromEngine(engine_info).created_at_ms, 1765879810123);
}

// --- The ring watcher --------------------------------------------------------------

Context Ended() {
  // An already canceled context turns WaitFor into a single look at the queued lines, so these
  // tests need no sleeping.
  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  return ctx;
}

TEST_F(BackupFlowTest, WatcherIgnoresLinesFromBeforeItWasMade) {
  const RE2 saved("Saved the (game|world)");
  host_.Ring().Push(Kind::kPlain, "[Server thread/INFO]: Saved the game");
  RingWatcher watcher(host_);
  // An ended context still looks once at what arrived: nothing new.
  EXPECT_TRUE(watcher.WaitFor(Ended(), saved).Is(kErrCanceled));
  host_.Ring().Push(Kind::kPlain, "[Server thread/INFO]: Saved the world");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the line
  // was found.
  EXPECT_FALSE(watcher.WaitFor(Ended(), saved));
}

TEST_F(BackupFlowTest, WatcherFindsALineThatArrivesWhileTheRingIsFull) {
  // Filling the ring first means that each later push also drops a line, and its size no longer
  // tells whether anything new came in.
  for (size_t i = 0; i < console::kRingLines; ++i)
    host_.Ring().Push(Kind::kPlain, "old " + std::to_string(i));
  RingWatcher watcher(host_);
  // The ring stays at 500 lines: the new ones push the old ones out.
  for (int i = 0; i < 700; ++i) host_.Ring().Push(Kind::kPlain, "tick " + std::to_string(i));
  host_.Ring().Push(Kind::kPlain, "[Server thread/INFO]: Saved the game");
  host_.Ring().Push(Kind::kPlain, "after");
  EXPECT_EQ(host_.Ring().Replay().size(), console::kRingLines);
  // 702 lines arrived since the watcher was made, well below kKeptLines, so its own queue has
  // dropped none. The match is the second to last, behind 700 that do not fit.
  EXPECT_FALSE(watcher.WaitFor(Ended(), RE2("Saved the (game|world)")));
}

TEST_F(BackupFlowTest, WatcherWakesForALineThatArrivesDuringTheWait) {
  RingWatcher watcher(host_);
  // Joined at the end of the test before the watcher goes, because it is declared after it.
  std::jthread later([&] {
    // The pause makes it likely that the wait has begun. If it has not, the line is queued and
    // found anyway, so the result does not depend on timing.
    std::this_thread::sleep_for(20ms);
    host_.Ring().Push(Kind::kPlain, "Saved the game");
  });
  // The time limit turns a lost wake-up into a failure and not a hang.
  auto [ctx, cancel] = Context().WithTimeout(kPatience);
  EXPECT_FALSE(watcher.WaitFor(ctx, RE2("Saved the game")));
}

TEST(RingWatcherTest, WithoutARingThereIsNoConsole) {
  class NoRing : public TestHost {
   public:
    using TestHost::TestHost;
    std::unique_ptr<ConsoleSubscription> WatchConsole(std::function<void(const ConsoleLine&)>) override {
      // Stands for a host without a console ring, which the interface reports with a null
      // subscription.
      return nullptr;
    }
  } host(fs::temp_directory_path());
  RingWatcher watcher(host);
  // This context has no end, so WaitFor must notice the missing subscription before it starts to
  // wait.
  EXPECT_EQ(watcher.WaitFor(Context(), RE2("x")), kErrNoConsoleAttached);
}

// --- The command sender --------------------------------------------------------------

TEST_F(BackupFlowTest, SenderRefusesWithoutAProcess) {
  StdinCommandSurface sender(host_);
  // The three calls walk through no launcher, no process and no standard input. Only the last gets
  // past the attachment check, so only one echo is expected below.
  EXPECT_EQ(sender.SendCommand("save-off"), kErrNoProcessAttached);
  host_.SetLauncherWithoutProcess();
  EXPECT_EQ(sender.SendCommand("save-off").message(), "server process not running");
  host_.SetAdopted();
  EXPECT_EQ(sender.SendCommand("save-off").message(),
            "console commands are unavailable for this run (the agent reconnected to an already-running "
            "server); restart or stop the server to back up");
  // The echo goes into the console before the write is tried.
  EXPECT_THAT(host_.Texts(), ElementsAre("> save-off"));
}

// --- Creating backups ---------------------------------------------------------------

TEST_F(BackupFlowTest, NothingMounted) {
  BackupFlow flow(host_);
  EXPECT_EQ(flow.CreateBackup(), kErrNoServerConfigured);
  // The mount is checked before the file name and the slot, so the name plays no part here.
  EXPECT_EQ(flow.RestoreBackup(Context(), "w.zip"), kErrNoServerConfigured);
  auto list = flow.ListBackups();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

TEST_F(BackupFlowTest, StoppedServerIsBackedUpWithoutConsoleCommands) {
  MakeWorld(server_.Path());
  host_.Mount(server_.Path(), kStopped);
  BackupFlow flow(host_);
  // False means the request was accepted; the result of the copy itself comes later, through
  // AwaitOutcome.
  ASSERT_FALSE(flow.CreateBackup());
  const ConsoleLine outcome = host_.AwaitOutcome();

  const auto archives = Archives(backups_ / "srv-1");
  // Must be an ASSERT, because the lines below index the first archive.
  ASSERT_EQ(archives.size(), 1u);
  CheckArchive(archives[0]);
  auto side = backup::ParseManifest(FileText(fs::path(archives[0]).replace_extension(".manifest.json")));
  ASSERT_TRUE(side.ok());
  EXPECT_EQ(side->consistency, "stopped");
  EXPECT_EQ(side->recipe, "minecraft-java");
  EXPECT_EQ(side->recipe_version, "1.21.4");
  // Only the completion line: no "> " command, no "backing up" note.
  EXPECT_EQ(outcome.kind, Kind::kOk);
  EXPECT_THAT(host_.Texts(), ElementsAre("[Agent] Backup complete: " + archives[0].filename().string() +
                                         " (" + std::to_string(side->files.size()) + " files, " +
                                         HumanBytes(side->archive_bytes) + ")"));
  // The recipe's paths: the server files beside the world are in.
  std::vector<std::string> paths;
  for (const auto& f : side->files) paths.push_back(f.path);
  EXPECT_THAT(paths, ::testing::Contains("server.properties"));
  EXPECT_THAT(paths, ::testing::Contains("ops.json"));
  const auto events = host_.Events();
  // front() and back() on an empty vector would be undefined, so the test stops here if no event
  // came.
  ASSERT_FALSE(events.empty());
  // The first event is already the copying phase: a stopped server goes through no quiescing
  // phase.
  EXPECT_EQ(events.front(), R"(backup:progress {"phase":"copying","pct":20,"detail":"archiving )" +
                                std::to_string(paths.size()) + R"( files"})");
  EXPECT_EQ(events.back(), R"(backup:progress {"phase":"done","pct":100,"detail":")" +
                               archives[0].filename().string() + R"("})");

  auto list = flow.ListBackups();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].file, archives[0].filename().string());
  EXPECT_EQ((*list)[0].consistency, "stopped");
  // The list entry and the sidecar manifest must agree on the hash, the file count and the time,
  // since they describe the same archive.
  EXPECT_EQ((*list)[0].sha256, side->archive_sha256);
  EXPECT_EQ((*list)[0].file_count, static_cast<int64_t>(paths.size()));
  // The list's creation time is the manifest's finish time, cut to whole milliseconds.
  EXPECT_EQ(
      (*list)[0].created_at_ms,
      std::chrono::duration_cast<std::chrono::milliseconds>(side->finished_at.time_since_epoch()).count());
}

TEST_F(BackupFlowTest, OnlineServerIsQuiescedThroughItsConsole) {
  host_.Mount(server_.Path(), kOnline);
  host_.StartStandIn(server_.Path());
  PutFile(server_ / "server.properties", "motd=hi\n");
  BackupFlow flow(host_);
  ASSERT_FALSE(flow.CreateBackup());
  const ConsoleLine outcome = host_.AwaitOutcome();
  // The console text is streamed into the failure message, so a failed backup shows its reason at
  // once.
  ASSERT_EQ(outcome.kind, Kind::kOk) << outcome.text;

  // The commands of the recipe, each echoed; the copy waited for the line
  // printed after the flush; saves resumed.
  std::vector<std::string> agent;
  // The server prints lines of its own at moments the test does not control. Keeping only echoes,
  // agent notes and the save signal leaves a sequence with a fixed order.
  for (const std::string& t : host_.Texts()) {
    if (t.starts_with("> ") || t.starts_with("[Agent]") || t.find("Saved the game") != std::string::npos) {
      agent.push_back(t);
    }
  }
  ASSERT_EQ(agent.size(), 6u);
  EXPECT_EQ(agent[0], "[Agent] Backing up the world (saves pause for a few seconds)…");
  EXPECT_EQ(agent[1], "> save-off");
  EXPECT_EQ(agent[2], "> save-all flush");
  EXPECT_THAT(agent[3], HasSubstr("Saved the game"));
  EXPECT_EQ(agent[4], "> save-on");
  EXPECT_THAT(agent[5], StartsWith("[Agent] Backup complete: world-"));
  // Waited for and not read at once, because the server may answer save-on only after the
  // completion note is out.
  EXPECT_TRUE(host_.AwaitLine(
      [](const ConsoleLine& l) { return l.text.find("saving is now enabled") != std::string::npos; }));

  const auto archives = Archives(backups_ / "srv-1");
  ASSERT_EQ(archives.size(), 1u);
  CheckArchive(archives[0]);
  // The world as flushed: both files carry the flush's stamp, never a tick
  // written half-way through the copy.
  TempDir out;
  ASSERT_EQ(Shell("unzip -qq " + archives[0].string() + " -d " + out.Path().string()), 0);
  const std::string level = FileText(out / "world/level.dat");
  // The stamp read from level.dat is then expected at the head of the region file, which ties both
  // files to the same flush.
  EXPECT_THAT(level, StartsWith("flushed "));
  EXPECT_THAT(FileText(out / "world/region/r.0.0.mca"), StartsWith(level + "\n"));
  auto side = backup::ParseManifest(FileText(fs::path(archives[0]).replace_extension(".manifest.json")));
  ASSERT_TRUE(side.ok());
  EXPECT_EQ(side->consistency, "quiesced");
  const auto events = host_.Events();
  ASSERT_FALSE(events.empty());
  // A live server starts with the quiescing phase at 5 percent, before the copying that a stopped
  // one starts with.
  EXPECT_EQ(events.front(),
            R"(backup:progress {"phase":"quiescing","pct":5,"detail":"pausing world saves"})");
}

TEST_F(BackupFlowTest, SecondRequestWhileABackupRunsIsRefused) {
  host_.Mount(server_.Path(), kOnline);
  host_.StartStandIn(server_.Path(), "1.5");  // a slow flush holds the backup
  BackupFlow flow(host_);
  ASSERT_FALSE(flow.CreateBackup());
  // Seeing the flush command proves that the task is in the middle of its quiesce and still holds
  // the slot for the calls below.
  ASSERT_TRUE(host_.AwaitLine([](const ConsoleLine& l) { return l.text == "> save-all flush"; }));
  EXPECT_EQ(flow.CreateBackup(), kErrBackupInProgress);
  // A restore asked for meanwhile (as if the server had crashed) meets the
  // same slot.
  host_.SetState(kCrashed);
  // The word and the supervisor must both say not running, or the restore would be refused as
  // running before it reached the slot.
  host_.SetSupervisorRunning(false);
  // The archive need not exist: the slot is asked for before the engine looks for the file.
  EXPECT_EQ(flow.RestoreBackup(Context(), "w.zip"), kErrBackupInProgress);
  host_.SetState(kOnline);
  host_.SetSupervisorRunning(true);
  ASSERT_EQ(host_.AwaitOutcome().kind, Kind::kOk);
  ASSERT_EQ(Archives(backups_ / "srv-1").size(), 1u);
  // Once the task has ended, the next backup may start.
  host_.StopProcess();
  host_.SetState(kStopped);
  // The outcome is not awaited; the flow's destructor stops and joins this task before the host
  // and the directories go.
  ASSERT_FALSE(flow.CreateBackup());
}

TEST_F(BackupFlowTest, OperationSlotHeldElsewhere) {
  MakeWorld(server_.Path());
  // A crashed server passes the running checks of both operations, so the slot is what refuses
  // them.
  host_.Mount(server_.Path(), kCrashed);
  BackupFlow flow(host_);
  host_.HoldOperation("install");
  // The flow's own flag is still false, and that is how it tells a foreign holder from a backup or
  // restore of its own.
  EXPECT_EQ(flow.CreateBackup(), kErrInstallInProgress);
  EXPECT_EQ(flow.RestoreBackup(Context(), "w.zip"), kErrInstallInProgress);
  EXPECT_TRUE(Archives(backups_ / "srv-1").empty());
}

TEST_F(BackupFlowTest, StoppingServerIsNotBackedUp) {
  MakeWorld(server_.Path());
  host_.Mount(server_.Path(), kStopping);
  // The word alone is not enough for a refusal; the supervisor has to confirm that the process
  // still lives. The next test covers the other half.
  host_.SetSupervisorRunning(true);
  BackupFlow flow(host_);
  EXPECT_EQ(flow.CreateBackup().message(), "the server is stopping. Wait for it to finish, then back up");
}

TEST_F(RestoreFlowTestBase, StopJustFinishedWhileTheWordStillSaysStopping) {
  // The process has ended; the word follows a moment later.
  MakeWorld(server_.Path());
  // The supervisor flag keeps its default, false, which stands for a process that has already
  // ended.
  host_.Mount(server_.Path(), kStopping);
  BackupFlow flow(host_);
  ASSERT_FALSE(flow.CreateBackup());
  // Also waits for the slot, which the restore below needs.
  ASSERT_EQ(host_.AwaitOutcome().kind, Kind::kOk);
  const auto archives = Archives(backups_ / "srv-1");
  ASSERT_EQ(archives.size(), 1u);
  // The restore reads the same stale word and must go through too.
  EXPECT_FALSE(flow.RestoreBackup(Context(), archives[0].filename().string()));
}

TEST_F(BackupFlowTest, UnsupportedQuiesceFailsAtOnceOnlyWhenRunning) {
  MakeWorld(server_.Path());
  BackupFlowOptions options;
  // Takes the built-in recipe and changes only the quiesce type, whatever game is asked for. The
  // written return type lets both an error and a recipe be returned.
  options.load_recipe = [](std::string_view) -> Result<recipespec::Recipe> {
    HV_ASSIGN_OR_RETURN(recipespec::Recipe r, catalog::LoadEmbeddedRecipe("minecraft-java"));
    r.backup->quiesce->type = "rcon";
    return r;
  };
  BackupFlow flow(host_, options);
  host_.Mount(server_.Path(), kOnline);
  // The error comes from CreateBackup itself, before a task is started, so there is no outcome to
  // wait for.
  EXPECT_EQ(flow.CreateBackup().message(), "backup quiesce type \"rcon\" is not supported by this agent yet");
  // The slot was given back; a stopped server backs up as usual.
  host_.SetState(kStopped);
  ASSERT_FALSE(flow.CreateBackup());
  EXPECT_EQ(host_.AwaitOutcome().kind, Kind::kOk);
}

TEST_F(BackupFlowTest, UnknownGameBacksUpTheWorldWithoutQuiesce) {
  MakeWorld(server_.Path());
  // No recipe can be loaded for this id, which leads to the fallback path list.
  host_.Mount(server_.Path(), kStopped, "no-such-game");
  BackupFlow flow(host_);
  ASSERT_FALSE(flow.CreateBackup());
  ASSERT_EQ(host_.AwaitOutcome().kind, Kind::kOk);
  const auto archives = Archives(backups_ / "srv-1");
  ASSERT_EQ(archives.size(), 1u);
  auto side = backup::ParseManifest(FileText(fs::path(archives[0]).replace_extension(".manifest.json")));
  ASSERT_TRUE(side.ok());
  // MakeWorld also puts server.properties and ops.json beside the world. The recipe's paths would
  // include them, so their absence shows that the fallback was used.
  for (const auto& f : side->files) EXPECT_THAT(f.path, StartsWith("world/"));
}

TEST_F(BackupFlowTest, AdoptedServerWithoutStdinFailsTheBackupAndSaysSo) {
  MakeWorld(server_.Path());
  host_.Mount(server_.Path(), kOnline);
  // Counts as attached, so the first command gets as far as the write and is refused there.
  host_.SetAdopted();
  BackupFlow flow(host_);
  // Accepted at first: standard input is only tried once the task sends its pause command.
  ASSERT_FALSE(flow.CreateBackup());
  const ConsoleLine outcome = host_.AwaitOutcome();
  EXPECT_EQ(outcome.kind, Kind::kWarn);
  // The engine puts the step and its command in front, and the sender's message follows unchanged.
  const std::string err =
      "backup: pause (save-off): console commands are unavailable for this run (the agent reconnected to an "
      "already-running server); restart or stop the server to back up";
  EXPECT_EQ(outcome.text, "[Agent] Backup failed: " + err);
  EXPECT_EQ(host_.Events().back(), FailedEvent(err));
  // The pause fails before any copying, so no archive is left behind.
  EXPECT_TRUE(Archives(backups_ / "srv-1").empty());
}

// --- Restores --------------------------------------------------------------------------

class RestoreFlowTest : public BackupFlowTest {
 protected:
  // One archive of the current world; returns its name.
  std::string BackUp(BackupFlow& flow) {
    host_.Mount(server_.Path(), kStopped);
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. An empty
    // name tells the caller that no archive was made.
    EXPECT_FALSE(flow.CreateBackup());
    EXPECT_EQ(host_.AwaitOutcome().kind, Kind::kOk);
    const auto archives = Archives(backups_ / "srv-1");
    return archives.empty() ? "" : archives.back().filename().string();
  }
};

TEST_F(RestoreFlowTest, RestoresTheWorldAndKeepsThePreviousOneForUndo) {
  MakeWorld(server_.Path());
  BackupFlow flow(host_);
  const std::string file = BackUp(flow);
  // Taken after the backup and before the changes below, so it describes what the archive should
  // bring back.
  auto before = TreeHash(server_ / "world");
  before.erase("session.lock");  // never archived
  PutFile(server_ / "world/level.dat", "changed after the backup");
  // One file is changed and one directory removed, so the restore has to replace contents as well
  // as bring back what is missing.
  fs::remove_all(server_ / "world/region");

  host_.SetState(kCrashed);
  // The restore is finished when the call returns, so the checks can follow without waiting.
  ASSERT_FALSE(flow.RestoreBackup(Context(), file));
  EXPECT_EQ(TreeHash(server_ / "world"), before);
  EXPECT_EQ(host_.Texts().back(), "[Agent] Restored " + file + ". Your previous world is kept for undo.");
  EXPECT_EQ(host_.Lines().back().kind, Kind::kOk);
  // The closing event comes from the engine; on success the flow itself adds only the console
  // note.
  EXPECT_EQ(host_.Events().back(),
            R"(backup:progress {"phase":"restored","pct":100,"detail":")" + file + R"("})");
  // The undo directory holds the world as it was before the restore.
  std::vector<fs::path> undo;
  for (const auto& e : fs::directory_iterator(server_ / ".restore-undo"))
    if (e.is_directory()) undo.push_back(e.path());
  ASSERT_EQ(undo.size(), 1u);
  EXPECT_EQ(FileText(undo[0] / "world/level.dat"), "changed after the backup");
}

TEST_F(RestoreFlowTest, RunningServerIsNotRestored) {
  MakeWorld(server_.Path());
  BackupFlow flow(host_);
  const std::string file = BackUp(flow);
  // Hashes the whole server directory and not just the world, so a stray undo directory left by a
  // refused restore would show as well.
  const auto before = TreeHash(server_.Path());
  // The words of a running server refuse, with or without the supervisor's
  // word for it.
  for (supervisor::State state : {kOnline, kStarting, kStopping}) {
    host_.SetState(state);
    host_.SetSupervisorRunning(true);
    EXPECT_EQ(flow.RestoreBackup(Context(), file), backup::kErrServerRunning) << supervisor::StateWord(state);
    host_.SetSupervisorRunning(false);
    // Stopping without a live process is left out, because a restore is allowed then.
    if (state != kStopping) {
      EXPECT_EQ(flow.RestoreBackup(Context(), file), backup::kErrServerRunning)
          << supervisor::StateWord(state);
    }
  }
  // The state word says stopped, the supervisor knows better (a ready
  // time-out, a pending restart).
  host_.SetState(kStopped);
  host_.SetSupervisorRunning(true);
  EXPECT_EQ(flow.RestoreBackup(Context(), file).message(),
            "the server is running. Stop it first, then restore: restoring a live world would corrupt it");
  EXPECT_EQ(TreeHash(server_.Path()), before);
}

TEST_F(RestoreFlowTest, FileNamesThatAreNotBareNamesAreRefused) {
  MakeWorld(server_.Path());
  BackupFlow flow(host_);
  const std::string file = BackUp(flow);
  const auto before = TreeHash(server_.Path());
  // "C:" in front of the file name has no separator, so only the drive check catches it. The last
  // entry passes its length, 6, because a plain literal would end at the NUL and become the valid
  // name "w".
  const std::vector<std::string> names = {"",
                                          ".",
                                          "..",
                                          "../srv-2/" + file,
                                          "a/b.zip",
                                          "a\\b.zip",
                                          "C:" + file,
                                          "\\\\host\\share\\w.zip",
                                          std::string("w\0.zip", 6)};
  // The server is stopped and the slot is free, so the name check alone can cause these refusals.
  for (const std::string& bad : names) {
    EXPECT_EQ(flow.RestoreBackup(Context(), bad).message(), "backup: invalid backup file name " + Quote(bad))
        << bad;
  }
  EXPECT_EQ(TreeHash(server_.Path()), before);
}

TEST_F(RestoreFlowTest, DamagedArchiveFailsLoudlyAndTouchesNothing) {
  MakeWorld(server_.Path());
  BackupFlow flow(host_);
  const std::string file = BackUp(flow);
  {
    // Opened for reading and writing, because opening for output alone would empty the file.
    std::fstream f(backups_ / ("srv-1/" + file), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    // One byte is overwritten and the size stays the same, so the damage shows in the content
    // only. The stream closes at the end of the block, which puts the byte on disk before the
    // restore reads it.
    f.put('\x5a');
  }
  const auto before = TreeHash(server_.Path());
  Error e = flow.RestoreBackup(Context(), file);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("archive hash mismatch"));
  // The page is given the same text as the caller.
  EXPECT_EQ(host_.Events().back(), FailedEvent(e.message()));
  EXPECT_EQ(TreeHash(server_.Path()), before);
  // The slot is free again.
  EXPECT_FALSE(flow.CreateBackup());
  // The first backup's note is found at once, so what this really waits for is the slot, and with
  // it the end of the second task.
  host_.AwaitOutcome();
}

}  // namespace
}  // namespace hv::ui
