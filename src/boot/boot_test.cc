// The boot run with a fake installer, launcher, status probe and sleep
// keeper: what it prints, what it hands the installer, how it stops.
#include "boot/boot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "boot/internal/steps.h"
#include "core/format.h"
#include "support/temp_dir.h"

namespace hv::boot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::QueryPort;
using internal::WaitForStopped;

// --- fakes -------------------------------------------------------------------

// Collects the output and lets a test wait for a piece of it.
class Output {
 public:
  // The returned function keeps a pointer to this object, so the Output must outlive the run that
  // writes to it. The tests see to that by joining the run before the fixture goes away.
  OutFunc Func() {
    return [this](std::string_view s) {
      {
        std::lock_guard lock(mu_);
        text_ += s;
      }
      // Notifies after the lock is released, so a woken WaitFor does not block at once on the
      // mutex the writer still holds.
      cv_.notify_all();
    };
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Splits a snapshot of the text at newlines. Blank lines stay as empty strings and a final
  // newline adds no entry: "a\n\nb\n" gives "a", "", "b".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Lines that begin with `prefix`, in order.
  std::vector<std::string> LinesWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      // With start position 0, rfind can match only at the front of the line, which makes this a
      // starts-with test.
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  // Searches everything collected so far, not just new text, so a piece that arrived before the
  // call succeeds at once. Returns false when the limit passes without it.
  bool WaitFor(std::string_view piece, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(piece) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Stands in for the recipe engine: it records what Run hands over and installs nothing. Install is
// const in the interface, so the recording members have to be mutable.
class FakeInstaller : public Installer {
 public:
  Error Install(const Context&, const recipespec::Recipe& recipe, recipes::ExecEnv& env) const override {
    std::lock_guard lock(mu);
    ++calls;
    seen_recipe = recipe;
    // Copied before the runtime path is added below, so seen_env shows the environment exactly as
    // Run passed it.
    seen_env = env;
    // The callback that Run supplies ignores the URL and returns accept_eula, so a fixed URL is
    // enough to learn that option's value.
    if (env.consent_granted) consent_answer = env.consent_granted("https://example.test/eula");
    // Plays the part of a provided runtime. BuildRunSpec reads the same env after the install and
    // needs this entry to resolve {runtime:java} in the recipe's exe.
    env.runtime_paths["java"] = "/opt/java";
    return fail;
  }
  Error fail;
  mutable std::mutex mu;
  mutable int calls = 0;
  mutable recipespec::Recipe seen_recipe;
  mutable recipes::ExecEnv seen_env;
  mutable bool consent_answer = false;
};

// A process without an operating system behind it. It runs until end() is called, whether by Kill,
// by an obeyed "stop" line or by the test itself, and the stop source's token is what tells the
// supervisor that it is over.
class FakeProcess : public supervisor::Process {
 public:
  explicit FakeProcess(bool obeys_stop) : obeys_stop_(obeys_stop) {}
  supervisor::DoneSignal Done() const override { return supervisor::DoneSignal(done_.get_token()); }
  Error Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  Error Kill() override {
    ++kills;
    // If the process has already ended, the kill is still counted but end() keeps the earlier exit
    // reason.
    end(Error("signal: killed"));
    return Error();
  }
  // Records the text before ending the process, so whoever sees the end also finds the line. The
  // inner block releases mu_ first because end() locks the same non-recursive mutex.
  Error WriteStdin(const Context&, std::string_view text) override {
    {
      std::lock_guard lock(mu_);
      stdin_lines_.emplace_back(text);
    }
    if (obeys_stop_ && text == "stop") end(Error());
    return Error();
  }
  // The reason is stored before the stop is requested, so a thread woken through Done() reads the
  // final Err(). The request is made outside the lock because stop callbacks run synchronously on
  // this thread, and one that called Err() would deadlock on mu_. Once a stop has been requested,
  // later calls change nothing.
  void end(Error e) {
    {
      std::lock_guard lock(mu_);
      if (done_.stop_requested()) return;
      err_ = std::move(e);
    }
    done_.request_stop();
  }
  std::vector<std::string> StdinCopy() const {
    std::lock_guard lock(mu_);
    return stdin_lines_;
  }

  std::atomic<int> kills{0};

 private:
  const bool obeys_stop_;
  mutable std::mutex mu_;
  std::stop_source done_;
  Error err_;
  std::vector<std::string> stdin_lines_;
};

// Makes a new FakeProcess for each launch and keeps its spec, so a restart shows up as one more
// entry. The tests read specs directly, without the lock, after Run has returned; while it runs
// they go through the locking methods.
class FakeLauncher : public supervisor::Launcher {
 public:
  explicit FakeLauncher(bool obeys_stop = true) : obeys_stop_(obeys_stop) {}
  Result<std::shared_ptr<supervisor::Process>> Launch(const Context&, const supervisor::Spec& spec) override {
    std::lock_guard lock(mu_);
    specs.push_back(spec);
    auto p = std::make_shared<FakeProcess>(obeys_stop_);
    procs.push_back(p);
    return std::shared_ptr<supervisor::Process>(p);
  }
  std::shared_ptr<FakeProcess> Last() {
    std::lock_guard lock(mu_);
    // Null until something was launched, so a caller wanting the process waits for the launch
    // first.
    return procs.empty() ? nullptr : procs.back();
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return procs.size();
  }
  // Waits (for real, bounded) until `n` processes were launched.
  bool WaitCount(std::size_t n) {
    // Ten thousand sleeps of at least 1 ms give a bound of ten seconds or a little more. More than
    // `n` launches also count as success, so a test that needs the exact number checks Count() as
    // well.
    for (int i = 0; i < 10000; ++i) {
      if (Count() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::vector<supervisor::Spec> specs;
  std::vector<std::shared_ptr<FakeProcess>> procs;

 private:
  std::mutex mu_;
  const bool obeys_stop_;
};

// Counts the calls and remembers the latest state in place of touching the PC's sleep setting. The
// members are atomic because a test may read `held` while the run's thread changes it.
class FakeKeeper : public power::Keeper {
 public:
  Error Hold() override {
    ++holds;
    held = true;
    return Error();
  }
  Error Release() override {
    ++releases;
    held = false;
    return Error();
  }
  std::atomic<int> holds{0}, releases{0};
  std::atomic<bool> held{false};
};

// Answers a scripted sequence of online counts (a negative one fails); the
// last entry repeats.
class ScriptedProbe {
 public:
  explicit ScriptedProbe(std::vector<int64_t> counts) : counts_(std::move(counts)) {}
  ProbeFunc Func() {
    // Runs on the probe's thread and captures this object by pointer, so the ScriptedProbe has to
    // outlive the run.
    return [this](const Context& ctx, std::string_view addr) -> Result<slp::Status> {
      std::lock_guard lock(mu_);
      addresses.emplace_back(addr);
      // Starts true and is and-ed on each call, so a single query without a deadline, or with more
      // than kProbeTimeout left, turns it false for good. The order matters: Remaining() is
      // dereferenced only once a deadline is known to exist.
      had_deadline = had_deadline && ctx.Deadline().has_value() && *ctx.Remaining() <= kProbeTimeout;
      // The index stops at the last entry: with six counts, the seventh call has next_ = 6 and
      // min(6, 5) reads entry 5 again. The script must not be empty, since size() - 1 would then
      // wrap round.
      int64_t n = counts_[std::min(next_, counts_.size() - 1)];
      ++next_;
      if (n < 0) return Error("slp: dial: connection refused");
      slp::Status st;
      st.online = n;
      st.max = 10;
      st.version = "1.21.4";
      // 12.4 ms is below the halfway point, so RoundToMillis takes it down and the ready line
      // shows 12ms.
      st.latency = 12'400'000ns;
      return st;
    };
  }
  std::size_t Calls() {
    std::lock_guard lock(mu_);
    return next_;
  }
  std::vector<std::string> addresses;
  bool had_deadline = true;

 private:
  std::mutex mu_;
  std::vector<int64_t> counts_;
  std::size_t next_ = 0;
};

// --- recipes -----------------------------------------------------------------

struct RecipeText {
  // The text starts with a newline and ends without one: it follows "install:" directly, and tests
  // append further steps that bring their own leading newline. FakeInstaller downloads nothing, so
  // the step only has to pass validation.
  std::string install = R"(
  - native_download:
      url: http://127.0.0.1:1/game.tar.gz
      sha256: 0000000000000000000000000000000000000000000000000000000000000000
      archive_format: tar.gz
      allowed_hosts: ["127.0.0.1"])";
  std::string query = "minecraft_slp";
  std::string port = "25999";
  // One second, which is how long a test whose process ignores "stop" has to wait for the kill
  // rung.
  std::string stop_timeout = "1";
};

// Joins the pieces into a complete recipe. The result ends in a newline at top level, so a test
// can append another top-level key to it.
std::string RecipeYaml(const RecipeText& t) {
  return "recipe_format: 1\nid: fake-game\nname: Fake Game\ninstall:" + t.install +
         R"(
run:
  exe: "{runtime:java}/bin/java.exe"
  args: ["-Xmx{config:max_ram_mb}M", "nogui"]
  stop:
    - type: stdin
      command: stop
      timeout_s: )" +
         t.stop_timeout + R"(
    - type: kill
ports:
  - name: game
    proto: tcp
    default: )" +
         t.port + R"(
query:
  protocol: )" +
         t.query + "\n  port: game\n";
}

class BootRun : public ::testing::Test {
 protected:
  std::string WriteRecipe(const std::string& yaml) {
    fs::path p = dir_ / "recipe.yaml";
    // The temporary stream is closed at the end of this statement, so the file is fully written
    // before its path is returned. An existing recipe is overwritten.
    std::ofstream(p) << yaml;
    return p.string();
  }

  // Baseline options that a test then adjusts. The 5 ms intervals replace the defaults of 2 s and
  // 15 s, and max_ram_mb feeds the {config:max_ram_mb} token in the recipe's arguments.
  Options MakeOptions(const std::string& recipe_path) {
    Options o;
    o.recipe_path = recipe_path;
    o.server_dir = (dir_ / "server").string();
    o.runtimes_dir = (dir_ / "runtimes").string();
    o.cache_dir = (dir_ / "cache").string();
    o.config_values = {{"max_ram_mb", "4096"}};
    o.out = out_.Func();
    o.keeper = keeper_;
    o.ready_poll_every = 5ms;
    o.player_poll_every = 5ms;
    return o;
  }

  hv::testing::TempDir tmp_{"hv-boot"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path dir_ = tmp_.Path();
  Output out_;
  std::shared_ptr<FakeKeeper> keeper_ = std::make_shared<FakeKeeper>();
};

// --- tests -------------------------------------------------------------------

TEST_F(BootRun, ConsentRequiredBeforeAnythingIsInstalled) {
  RecipeText t;
  t.install += R"(
  - accept_eula:
      consent_url: https://example.test/eula
      file: eula.txt
      content: eula=true
  - accept_eula:
      consent_url: https://example.test/extra terms
      file: extra.txt
      content: ok)";
  std::string path = WriteRecipe(RecipeYaml(t));
  FakeInstaller installer;
  auto launcher = std::make_shared<FakeLauncher>();

  Error e = boot::Run(Context(), installer, launcher, MakeOptions(path));
  ASSERT_TRUE(e);
  const auto* consent = e.As<ConsentRequiredError>();
  ASSERT_NE(consent, nullptr);
  EXPECT_EQ(consent->consent_urls,
            (std::vector<std::string>{"https://example.test/eula", "https://example.test/extra terms"}));
  // The URLs are joined by single spaces inside brackets with no quoting, so the space within the
  // second one looks just like a separator.
  EXPECT_EQ(e.message(),
            "this game's terms require explicit acceptance ([https://example.test/eula "
            "https://example.test/extra terms]); read them, then re-run with --accept-eula");
  EXPECT_EQ(installer.calls, 0);
  EXPECT_TRUE(launcher->specs.empty());
  // SettleConsent fails before InstallRecipe prints its first line, which leaves the load message
  // as the whole output.
  EXPECT_EQ(out_.Text(), "[boot] recipe fake-game (Fake Game) loaded from " + path + "\n");
}

TEST_F(BootRun, AcceptedConsentAndPinnedVersionReachTheInstaller) {
  RecipeText t;
  t.install = R"(
  - mojang_java_server:
      version: latest_release
  - paper_server:
      version: "1.21"
  - ensure_runtime:
      type: java
      major: 21
  - accept_eula:
      consent_url: https://example.test/eula
      file: eula.txt
      content: eula=true)";
  std::string path = WriteRecipe(RecipeYaml(t));
  FakeInstaller installer;
  // The failing install ends the run here, so no launch spec is needed and the output stops at the
  // "installing into" line.
  installer.fail = Error("recipes: fake-game: step 0 (mojang_java_server): boom");
  Options o = MakeOptions(path);
  o.accept_eula = true;
  o.game_version = "1.20.4";
  o.config_values["motd"] = "hello";

  Error e = boot::Run(Context(), installer, std::make_shared<FakeLauncher>(), o);
  EXPECT_EQ(e.message(), "install: recipes: fake-game: step 0 (mojang_java_server): boom");
  // Wrap put "install: " in front of the message, yet the installer's own error can still be found
  // inside the result.
  EXPECT_TRUE(e.Is(installer.fail));

  ASSERT_EQ(installer.calls, 1);
  // Both game-server steps take the pinned version, and the output below carries one line for
  // each, quoting what the recipe had declared.
  EXPECT_EQ(installer.seen_recipe.install[0].mojang_java_server->version, "1.20.4");
  EXPECT_EQ(installer.seen_recipe.install[1].paper_server->version, "1.20.4");
  EXPECT_EQ(installer.seen_env.server_dir, o.server_dir);
  EXPECT_EQ(installer.seen_env.runtimes_dir, o.runtimes_dir);
  EXPECT_EQ(installer.seen_env.cache_dir, o.cache_dir);
  EXPECT_EQ(installer.seen_env.config_values, o.config_values);
  EXPECT_TRUE(installer.consent_answer);
  EXPECT_EQ(out_.Lines(),
            (std::vector<std::string>{
                "[boot] recipe fake-game (Fake Game) loaded from " + path,
                "[boot] version pinned: 1.20.4 (recipe declared \"latest_release\"; --game-version)",
                "[boot] version pinned: 1.20.4 (recipe declared \"1.21\"; --game-version)",
                "[boot] consent: user accepted the terms at https://example.test/eula (--accept-eula)",
                "[boot] installing into " + o.server_dir,
            }));
}

TEST_F(BootRun, RecipeErrorsAreReturnedUnchanged) {
  struct Case {
    std::string name;
    std::string yaml;  // empty: no file
    std::string want;
  };
  RecipeText bad_stop;
  std::string no_kill = RecipeYaml(bad_stop);
  // Cuts out the last rung, whose line is 17 characters long: four spaces, twelve of text and the
  // newline. The ladder then ends in the stdin rung, which validation rejects.
  no_kill.replace(no_kill.find("    - type: kill\n"), 17, "");
  const std::vector<Case> cases = {
      {"missing file", "", "recipespec: load "},
      {"unknown key", RecipeYaml({}) + "instal: []\n", "recipespec: parse: "},
      {"invalid", no_kill, "recipespec: invalid run.stop: stop ladder must end in {type: kill}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's recipe so that a case without YAML really finds no file.
    // Removing a file that does not exist is not an error.
    fs::remove(dir_ / "recipe.yaml");
    std::string path = c.yaml.empty() ? (dir_ / "recipe.yaml").string() : WriteRecipe(c.yaml);
    FakeInstaller installer;
    Error e = boot::Run(Context(), installer, std::make_shared<FakeLauncher>(), MakeOptions(path));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind(c.want, 0), 0u) << e.message();
    EXPECT_EQ(installer.calls, 0);
  }
  // LoadRecipe prints its line after both loading and validation have succeeded, so none of these
  // cases prints anything.
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(BootRun, UnresolvedRunTemplateIsReturnedAfterInstall) {
  std::string path = WriteRecipe(RecipeYaml({}));
  FakeInstaller installer;
  Options o = MakeOptions(path);
  // Takes away max_ram_mb, which the recipe's first argument refers to.
  o.config_values.clear();
  auto launcher = std::make_shared<FakeLauncher>();
  Error e = boot::Run(Context(), installer, launcher, o);
  EXPECT_EQ(e.message(),
            "recipes: fake-game: run.args[0]: run template: unresolved token(s) [{config:max_ram_mb}] in "
            "\"-Xmx{config:max_ram_mb}M\"");
  EXPECT_TRUE(launcher->specs.empty());
  // The run tokens can depend on what the installer provides, so they are resolved after the
  // install. The failure therefore comes after this line and before "starting".
  EXPECT_EQ(out_.Lines().back(), "[boot] install complete");
}

// The whole road: ready on the first answer, player lines on changes only,
// and a cancellation that runs the stop ladder.
TEST_F(BootRun, ReadyPlayersAndGracefulStop) {
  std::string path = WriteRecipe(RecipeYaml({}));
  FakeInstaller installer;
  auto launcher = std::make_shared<FakeLauncher>();
  // Two failures keep the server waiting, 0 makes it ready, 2 prints the rise and the event, the
  // second 2 is silent and 1 prints the drop. Later calls repeat 1 and print nothing.
  ScriptedProbe probe({-1, -1, 0, 2, 2, 1});
  Options o = MakeOptions(path);
  o.probe = probe.Func();
  auto [ctx, cancel] = Context().WithCancel();

  // Written by the run's thread and read only after join(), which makes the access ordered without
  // a lock.
  Error result;
  std::thread run([&, ctx = ctx] { result = boot::Run(ctx, installer, launcher, o); });
  ASSERT_TRUE(out_.WaitFor("[boot] players: 2 -> 1 (of 10)\n"));
  // State lines come from the run's thread and player lines from the probe's, so neither wait
  // implies the other. FollowEvents updates the tracker before it prints the state, so the keeper
  // can be checked right after this.
  ASSERT_TRUE(out_.WaitFor("[boot] state: online"));
  EXPECT_TRUE(keeper_->held);
  cancel();
  run.join();
  EXPECT_FALSE(result) << result.message();

  // The ladder wrote "stop" and the process obeyed: no kill.
  auto proc = launcher->Last();
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(proc->StdinCopy(), std::vector<std::string>{"stop"});
  EXPECT_EQ(proc->kills, 0);
  ASSERT_EQ(launcher->specs.size(), 1u);
  EXPECT_EQ(launcher->specs[0].server_id, "fake-game");
  EXPECT_EQ(launcher->specs[0].dir, o.server_dir);

  // The first successful answer had nobody online, so there is no "players: N online" line.
  EXPECT_EQ(out_.LinesWith("[boot] players"),
            (std::vector<std::string>{"[boot] players: 0 -> 2 (of 10)", "[boot] players: 2 -> 1 (of 10)"}));
  EXPECT_EQ(out_.LinesWith("[boot] event"),
            std::vector<std::string>{
                "[boot] event: first_player_connected source=slp confidence=query_only players=2"});
  EXPECT_EQ(out_.LinesWith("[boot] ready"),
            std::vector<std::string>{
                "[boot] ready: SLP online at 127.0.0.1:25999 (version 1.21.4, 0/10 players, 12ms)"});
  // The event line follows the first rise; the drop comes after both.
  std::string text = out_.Text();
  EXPECT_LT(text.find("players: 0 -> 2"), text.find("first_player_connected"));
  EXPECT_LT(text.find("first_player_connected"), text.find("players: 2 -> 1"));

  std::vector<std::string> lines = out_.Lines();
  std::vector<std::string> head(lines.begin(), lines.begin() + 5);
  // /opt/java comes from FakeInstaller and 4096 from MakeOptions. The recipe spells the program
  // java.exe, while the start line expected here has no suffix.
  EXPECT_EQ(head, (std::vector<std::string>{
                      "[boot] recipe fake-game (Fake Game) loaded from " + path,
                      "[boot] installing into " + o.server_dir,
                      "[boot] install complete",
                      "[boot] starting: /opt/java/bin/java [-Xmx4096M nogui]",
                      "[boot] state: starting (process spawned)",
                  }));
  EXPECT_EQ(out_.LinesWith("[boot] state: online"),
            std::vector<std::string>{"[boot] state: online (slp: first successful status (version 1.21.4))"});
  // The empty entry is the lone newline StopOnRequest writes before its message. FollowEvents has
  // returned by then and WaitForStopped prints nothing, so no state lines appear between these.
  std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"", "[boot] interrupt: running the graceful stop ladder",
                                            "[boot] server stopped"}));
  EXPECT_TRUE(
      out_.Text().ends_with("\n\n[boot] interrupt: running the graceful stop ladder\n"
                            "[boot] server stopped\n"));

  // Read without the probe's lock: Run joins the probe thread before it returns, so nothing is
  // adding addresses any more.
  for (const auto& a : probe.addresses) EXPECT_EQ(a, "127.0.0.1:25999");
  EXPECT_TRUE(probe.had_deadline);
  // Awake from "starting" on; released when the run ended.
  EXPECT_EQ(keeper_->holds, 1);
  EXPECT_FALSE(keeper_->held);
}

TEST_F(BootRun, FirstAnswerWithPlayersPrintsOnlineAndEventOnce) {
  std::string path = WriteRecipe(RecipeYaml({}));
  FakeInstaller installer;
  // The first answer already has players, so it prints "3 online" and the event. The later rise
  // from 0 to 4 would qualify for the event too, but first_player_printed suppresses it.
  ScriptedProbe probe({3, 0, 4});
  Options o = MakeOptions(path);
  o.probe = probe.Func();
  auto [ctx, cancel] = Context().WithCancel();
  Error result;
  std::thread run(
      [&, ctx = ctx] { result = boot::Run(ctx, installer, std::make_shared<FakeLauncher>(), o); });
  ASSERT_TRUE(out_.WaitFor("[boot] players: 0 -> 4 (of 10)\n"));
  cancel();
  run.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(out_.LinesWith("[boot] players"),
            (std::vector<std::string>{"[boot] players: 3 online", "[boot] players: 3 -> 0 (of 10)",
                                      "[boot] players: 0 -> 4 (of 10)"}));
  EXPECT_EQ(out_.LinesWith("[boot] event"),
            std::vector<std::string>{
                "[boot] event: first_player_connected source=slp confidence=query_only players=3"});
}

TEST_F(BootRun, NoStatusQueryMeansNoReadyLine) {
  struct Case {
    std::string name;
    RecipeText text;
  };
  RecipeText other_protocol;
  // The recipe still has a usable port, so the protocol alone is what keeps Run from starting the
  // probe thread.
  other_protocol.query = "none";
  for (const auto& c : std::vector<Case>{{"other protocol", other_protocol}}) {
    SCOPED_TRACE(c.name);
    std::string path = WriteRecipe(RecipeYaml(c.text));
    FakeInstaller installer;
    ScriptedProbe probe({5});
    Options o = MakeOptions(path);
    o.probe = probe.Func();
    auto [ctx, cancel] = Context().WithCancel();
    Error result;
    std::thread run(
        [&, ctx = ctx] { result = boot::Run(ctx, installer, std::make_shared<FakeLauncher>(), o); });
    ASSERT_TRUE(out_.WaitFor("[boot] state: starting"));
    // Many probe intervals pass without a probe.
    std::this_thread::sleep_for(100ms);
    cancel();
    run.join();
    EXPECT_FALSE(result);
    // The script would have answered with 5 players at the first query, and 100 ms is about twenty
    // intervals of 5 ms, so a probe that had been started would show up here.
    EXPECT_EQ(probe.Calls(), 0u);
    EXPECT_EQ(out_.Text().find("[boot] ready"), std::string::npos);
    EXPECT_EQ(out_.Text().find("[boot] state: online"), std::string::npos);
  }
}

TEST_F(BootRun, QueryPortRule) {
  auto port = [](std::string name, int64_t number) {
    recipespec::Port p;
    p.name = std::move(name);
    p.proto = "tcp";
    p.default_port = number;
    return p;
  };
  struct Case {
    std::string name;
    std::vector<recipespec::Port> ports;
    std::string query_port;
    int64_t want;
  };
  // An empty name means "game", an unknown one falls back to the first port, and no ports at all
  // gives 0, which Run takes as a reason not to probe.
  const std::vector<Case> cases = {
      {"named", {port("rcon", 25575), port("query", 25566)}, "query", 25566},
      {"game by default", {port("rcon", 25575), port("game", 25565)}, "", 25565},
      {"first when the name is unknown", {port("rcon", 25575), port("game", 25565)}, "nope", 25575},
      {"no ports", {}, "game", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recipespec::Recipe r;
    r.ports = c.ports;
    r.query.port = c.query_port;
    EXPECT_EQ(QueryPort(r), c.want);
  }
}

// A process that ignores "stop" is killed when its rung times out.
TEST_F(BootRun, IgnoredStopEndsInKill) {
  std::string path = WriteRecipe(RecipeYaml({}));
  FakeInstaller installer;
  auto launcher = std::make_shared<FakeLauncher>(/*obeys_stop=*/false);
  Options o = MakeOptions(path);
  // The server never answers, so it is still starting when the stop is requested.
  ScriptedProbe probe({-1});
  o.probe = probe.Func();
  auto [ctx, cancel] = Context().WithCancel();
  Error result;
  std::thread run([&, ctx = ctx] { result = boot::Run(ctx, installer, launcher, o); });
  ASSERT_TRUE(out_.WaitFor("[boot] state: starting"));
  cancel();
  run.join();
  // The forced end is a success for Run: WaitForStopped looks for the stopped state, and the
  // process's "signal: killed" does not become the result.
  EXPECT_FALSE(result);
  EXPECT_EQ(launcher->Last()->StdinCopy(), std::vector<std::string>{"stop"});
  EXPECT_EQ(launcher->Last()->kills, 1);
  EXPECT_TRUE(out_.Text().ends_with("[boot] server stopped\n"));
}

// Timers that run when the test says: the supervisor's restart delays pass
// without waiting.
class ManualTimers {
 public:
  supervisor::ClockFunc Clock() {
    return [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }
  supervisor::SchedulerFunc Scheduler() {
    return [this](std::chrono::nanoseconds delay, std::function<void()> action) {
      {
        std::lock_guard lock(mu_);
        // Actions are kept in the order they were scheduled, not sorted by due time. The cast is
        // needed because the system clock's tick may be coarser than a nanosecond.
        due_.push_back({now_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay),
                        std::move(action)});
      }
      cv_.notify_all();
    };
  }
  // Waits (for real, bounded) for a scheduled action, moves the clock to it
  // and runs it; false when none came.
  bool RunNext() {
    std::function<void()> action;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, 10s, [&] { return !due_.empty(); })) return false;
      // The clock moves first, so the action sees its full delay as already passed.
      now_ = due_.front().first;
      action = std::move(due_.front().second);
      due_.pop_front();
    }
    // Called without the lock because the action may read the clock or schedule again, and both
    // take mu_.
    action();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1767225600)};
  std::deque<std::pair<std::chrono::system_clock::time_point, std::function<void()>>> due_;
};

// A server that keeps crashing ends the run with the crash-loop error after
// its fifth crash within ten minutes, the restart delays passing on the
// run's clock.
TEST_F(BootRun, CrashLoopEndsTheRun) {
  std::string path = WriteRecipe(RecipeYaml({}));
  FakeInstaller installer;
  auto launcher = std::make_shared<FakeLauncher>();
  ManualTimers timers;
  Options o = MakeOptions(path);
  ScriptedProbe probe({-1});
  o.probe = probe.Func();
  o.clock = timers.Clock();
  o.scheduler = timers.Scheduler();
  Error result;
  std::atomic<bool> finished{false};
  std::thread run([&] {
    // This context is never cancelled, so the run has to end by itself.
    result = boot::Run(Context(), installer, launcher, o);
    finished = true;
  });
  for (std::size_t crash = 1; crash <= 5; ++crash) {
    // Waits for this round's launch before Last() is used; otherwise end() could reach the
    // previous process, which is already over, and the crash would be lost.
    ASSERT_TRUE(launcher->WaitCount(crash)) << crash;
    ASSERT_EQ(launcher->Count(), crash);
    launcher->Last()->end(Error("exit status 1"));
    // The restart the crash policy scheduled, after its delay.
    if (crash < 5) {
      // The delays add up to 5 + 15 + 60 + 300 = 380 s on the manual clock, which keeps all five
      // crashes inside the ten-minute window. After the fifth the supervisor gives up, so there is
      // no restart to run.
      ASSERT_TRUE(timers.RunNext()) << crash;
    }
  }
  run.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(result.message(),
            "server is crashlooping: 5 crashes in 10m0s, giving up (crashed (exit status 1))");
  // The shortened prefix matches both "crashed" and "crashlooping" and leaves out the "starting"
  // lines between them.
  const std::vector<std::string> states = out_.LinesWith("[boot] state: crash");
  const std::vector<std::string> want = {
      "[boot] state: crashed (crashed (exit status 1), restarting in 5s)",
      "[boot] state: crashed (crashed (exit status 1), restarting in 15s)",
      "[boot] state: crashed (crashed (exit status 1), restarting in 1m0s)",
      "[boot] state: crashed (crashed (exit status 1), restarting in 5m0s)",
      "[boot] state: crashlooping (5 crashes in 10m0s, giving up (crashed (exit status 1)))",
  };
  EXPECT_EQ(states, want);
  EXPECT_FALSE(keeper_->held) << "the PC is let sleep again";
}

// A process that outlives its kill makes the wait give up with the budget.
TEST(WaitForStopped, GivesUpWhenTheBudgetEnds) {
  auto launcher = std::make_shared<FakeLauncher>(false);
  supervisor::Supervisor::Options sopts;
  sopts.launcher = launcher;
  supervisor::Supervisor sup(sopts);
  supervisor::Spec spec;
  spec.server_id = "s";
  spec.stop = {{.kind = supervisor::StopKind::kKill, .command = "", .timeout = {}}};
  ASSERT_TRUE(sup.Add(spec).ok());

  // Answered by the state check at the top, before any event is read. This context has no
  // deadline, so without that check the wait could go on for ever.
  EXPECT_FALSE(WaitForStopped(Context(), sup, "s")) << "an added server is already stopped";

  // Started and never asked to stop: no "stopped" comes.
  ASSERT_FALSE(sup.Start(Context(), "s"));
  // Longer than one 250 ms poll, so the loop can find the queue empty and look at the state again
  // before the budget runs out.
  auto [ctx, cancel] = Context().WithTimeout(300ms);
  Error e = WaitForStopped(ctx, sup, "s");
  EXPECT_EQ(e.message(), "timed out waiting for the server to stop (kill rung should have fired)");
}

TEST(WaitForStopped, SeesTheStoppedEvent) {
  auto launcher = std::make_shared<FakeLauncher>(true);
  supervisor::Supervisor::Options sopts;
  sopts.launcher = launcher;
  supervisor::Supervisor sup(sopts);
  supervisor::Spec spec;
  spec.server_id = "s";
  spec.stop = {{.kind = supervisor::StopKind::kStdin, .command = "stop", .timeout = 5s},
               {.kind = supervisor::StopKind::kKill, .command = "", .timeout = {}}};
  ASSERT_TRUE(sup.Add(spec).ok());
  ASSERT_FALSE(sup.Start(Context(), "s"));
  auto [ctx, cancel] = Context().WithTimeout(5s);
  ASSERT_FALSE(sup.Stop(ctx, "s"));
  // Depending on timing, the server is already stopped when the wait begins or its event arrives
  // during it. Both ways return the empty error, and the context shared with Stop bounds the two
  // calls together.
  EXPECT_FALSE(WaitForStopped(ctx, sup, "s"));
  EXPECT_EQ(sup.State("s"), supervisor::State::kStopped);
}

}  // namespace
}  // namespace hv::boot
