// "hv-agent boot" end to end: a recipe whose native download comes from a
// loopback HTTP server as a real tar.gz holding the fake game server, which
// is installed, started, probed by Server List Ping and stopped through its
// stop ladder, with the agent driven as a whole process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>

#include "boot/boot.h"
#include "boot/terminal_progress.h"
#include "core/digest.h"
#include "recipes/engine.h"
#include "supervisor/supervisor.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FileText;
using testing::FreePort;

// The newline is dropped from each line and a final one adds no empty entry, so "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The "[boot]" lines of the output, in order.
std::vector<std::string> BootLines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : LinesOf(text)) {
    // Searching backwards from position 0 can match only at the start, so a console line that has
    // the tag further in is left out.
    if (l.rfind("[boot]", 0) == 0) out.push_back(l);
  }
  return out;
}

// Needs the whole line to be equal, whereas IndexOf is content with a prefix.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives the first line that starts with the prefix, or -1 for none. As -1 is less than any real
// index, check that a line was found before using it as the smaller side of an order check.
std::ptrdiff_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// The archive and the HTTP server that hands it out, shared by the suite.
struct Publisher {
  testing::TempDir dir{"hv-boot-e2e-pub"};
  fs::path root = dir.Path();
  std::string archive;
  std::string sha256;
  testing::LoopbackServer http;
  std::atomic<int> requests{0};
  // /dl/slow/game.tar.gz sends the first half of the archive, then waits
  // for ReleaseSlow() before the rest.
  std::mutex slow_mu;
  std::condition_variable slow_cv;
  bool slow_released = false;

  void ReleaseSlow() {
    {
      std::lock_guard lock(slow_mu);
      slow_released = true;
    }
    slow_cv.notify_all();
  }

  Publisher() {
    fs::create_directories(root / "tree" / "game");
    fs::copy_file(HV_FAKEGAME, root / "tree" / "game" / "hv_fakegame");
    std::ofstream(root / "tree" / "game" / "README.txt") << "a fake game server for tests\n";
    fs::path tgz = root / "game.tar.gz";
    std::string cmd = "tar -czf '" + tgz.string() + "' -C '" + (root / "tree").string() + "' game";
    if (std::system(cmd.c_str()) != 0) std::abort();
    archive = FileText(tgz);
    sha256 = DigestHex(DigestAlgo::kSha256, archive);
    http.Server().Get("/dl/game.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(archive, "application/gzip");
    });
    http.Server().Get("/dl/slow/game.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content_provider(archive.size(), "application/gzip",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) {
                                   std::unique_lock lock(slow_mu);
                                   slow_cv.wait(lock, [&] { return slow_released; });
                                 }
                                 const size_t n = offset == 0 ? archive.size() / 2 : archive.size() - offset;
                                 sink.write(archive.data() + offset, n);
                                 return true;
                               });
    });
    http.Start();
  }
};

// Set only while the suite runs. RecipeYaml reads it without a check, so a recipe can be written
// only between SetUpTestSuite and TearDownTestSuite.
Publisher* publisher = nullptr;

struct RecipeSpec {
  std::string id = "e2e-game";
  std::string archive_path = "/dl/game.tar.gz";
  int port = 0;
  std::vector<std::string> game_args{};  // after --port
  std::vector<std::string> consent_urls = {"https://example.test/eula"};
  int stop_timeout_s = 10;
  bool valid = true;
};

std::string RecipeYaml(const RecipeSpec& r) {
  std::ostringstream y;
  y << "recipe_format: 1\nid: " << r.id << "\nname: E2E Game\n";
  y << "install:\n";
  y << "  - native_download:\n"
    << "      url: " << publisher->http.Url(r.archive_path) << "\n"
    << "      sha256: " << publisher->sha256 << "\n"
    << "      archive_format: tar.gz\n"
    << "      subdir: game\n"
    << "      allowed_hosts: [\"127.0.0.1\"]\n";
  for (const auto& url : r.consent_urls) {
    y << "  - accept_eula:\n      consent_url: " << url
      << "\n      file: eula.txt\n      content: eula=true\n";
  }
  y << "run:\n  exe: ./hv_fakegame\n  args: [\"-Xmx{config:max_ram_mb}M\", \"--port\", \"" << r.port << "\"";
  for (const auto& a : r.game_args) y << ", \"" << a << "\"";
  y << "]\n  stop:\n    - type: stdin\n      command: stop\n      timeout_s: " << r.stop_timeout_s << "\n";
  if (r.valid) y << "    - type: kill\n";
  y << "ports:\n  - name: game\n    proto: tcp\n    default: " << r.port << "\n";
  y << "query:\n  protocol: minecraft_slp\n  port: game\n";
  y << "config_templates:\n  - path: server.properties\n    format: properties\n    fields:\n"
    << "      - {key: motd, type: string, label: Name, default: A Halvorn server}\n"
    << "      - {key: max-players, type: int, label: Max, default: 10}\n";
  y << "resources:\n  min_ram_mb: 1024\n  rec_ram_mb: 4096\n  disk_gb: 1\n";
  return y.str();
}

class BootE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { publisher = new Publisher(); }
  static void TearDownTestSuite() {
    publisher->ReleaseSlow();
    delete publisher;
    publisher = nullptr;
  }

  void SetUp() override {
    tmp_.emplace("hv-boot-e2e");
    root_ = tmp_->Path();
    fs::create_directories(root_ / "data");
    // Only the path is set here. The agent has to create the directory itself, which
    // RecipeErrorsEndWithStatus1 checks.
    server_dir_ = root_ / "srv";
    port_ = FreePort();
    // The publisher's counter runs on through the suite and is not reset, so tests compare the
    // difference from this value.
    requests_before_ = publisher->requests;
  }

  // Takes the spec by value so that the port can be filled in on the copy. A second call in one
  // test replaces the earlier recipe.yaml.
  std::string WriteRecipe(RecipeSpec r) {
    if (r.port == 0) r.port = port_;
    fs::path p = root_ / "recipe.yaml";
    std::ofstream(p) << RecipeYaml(r);
    return p.string();
  }

  std::unique_ptr<ChildProcess> Boot(std::vector<std::string> args,
                                     testing::StderrTo stderr_to = testing::StderrTo::kPipe) {
    args.insert(args.begin(), {HV_AGENT_BIN, "boot"});
    return std::make_unique<ChildProcess>(
        args, testing::EnvChanges{{"ProgramData", (root_ / "data").string()}}, root_.string(), stderr_to);
  }

  // The usual flags of a run: recipe, server directory, runtimes and cache
  // inside the test's directory.
  std::vector<std::string> RunArgs(const std::string& recipe, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--recipe",       recipe,
                                  "--dir",          server_dir_.string(),
                                  "--runtimes-dir", (root_ / "rt").string(),
                                  "--cache-dir",    (root_ / "cache").string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The first lines of a run that installs and starts the server.
  std::vector<std::string> HeadLines(const std::string& recipe, const std::string& starting) const {
    return {
        "[boot] recipe e2e-game (E2E Game) loaded from " + recipe,
        "[boot] consent: user accepted the terms at https://example.test/eula (--accept-eula)",
        "[boot] installing into " + server_dir_.string(),
        "[boot] install complete",
        starting,
        "[boot] state: starting (process spawned)",
    };
  }
  static std::vector<std::string> Head(const std::vector<std::string>& lines) {
    return {lines.begin(), lines.begin() + std::min<std::size_t>(6, lines.size())};
  }

  // Stops after the port because version, player counts and a varying latency follow on the same
  // line.
  std::string ReadyPrefix() const { return "[boot] ready: SLP online at 127.0.0.1:" + std::to_string(port_); }

  std::optional<testing::TempDir> tmp_;
  fs::path root_;
  fs::path server_dir_;
  int port_ = 0;
  int requests_before_ = 0;
};

// Install, start, ready by status query, a typed "stop" in any case and with
// blanks around it, and the whole ladder: status 0.
TEST_F(BootE2E, TypedStopRunsTheLadder) {
  std::string recipe = WriteRecipe({.game_args = {"--players", "3"}});
  auto agent = Boot(RunArgs(recipe, {"--accept-eula", "--set", "max_ram_mb=2048", "--set", "motd=first",
                                     "--motd", "E2E server", "--max-players", "7"}));
  ASSERT_TRUE(agent->WaitOut(ReadyPrefix())) << agent->Out() << agent->Err();
  ASSERT_TRUE(agent->WaitOut("first_player_connected")) << agent->Out();
  agent->Write("  StOp \n");
  auto status = agent->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << agent->Err();

  std::string out = agent->Out();
  std::vector<std::string> lines = BootLines(out);
  const std::string exe_args =
      "[boot] starting: ./hv_fakegame [-Xmx4096M --port " + std::to_string(port_) + " --players 3]";
  EXPECT_EQ(Head(lines), HeadLines(recipe, exe_args));
  // Latency varies: "(version 1.21.4, 3/10 players, 1ms)" and the like.
  std::regex ready("\\[boot\\] ready: SLP online at 127\\.0\\.0\\.1:" + std::to_string(port_) +
                   " \\(version 1\\.21\\.4, 3/10 players, [0-9.]+(ms|s|µs)\\)");
  auto ready_at = IndexOf(lines, "[boot] ready:");
  ASSERT_GE(ready_at, 0);
  EXPECT_TRUE(std::regex_match(lines[ready_at], ready)) << lines[ready_at];
  EXPECT_TRUE(Contains(lines, "[boot] state: online (slp: first successful status (version 1.21.4))"));
  EXPECT_LT(ready_at, IndexOf(lines, "[boot] state: online"));
  // The probe's lines follow one another; only the event loop's "online"
  // line may fall between them.
  std::vector<std::string> probe_lines;
  for (auto i = static_cast<std::size_t>(ready_at); i < lines.size(); ++i) {
    if (lines[i].rfind("[boot] state: online", 0) != 0) probe_lines.push_back(lines[i]);
  }
  ASSERT_GE(probe_lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(probe_lines.begin() + 1, probe_lines.begin() + 3),
            (std::vector<std::string>{
                "[boot] players: 3 online",
                "[boot] event: first_player_connected source=slp confidence=query_only players=3",
            }));
  std::vector<std::string> tail(lines.end() - 2, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"[boot] interrupt: running the graceful stop ladder",
                                            "[boot] server stopped"}));
  // An empty line before the interrupt line; the server's console is
  // interleaved, and it was asked to stop rather than killed.
  EXPECT_NE(out.find("\n\n[boot] interrupt: running the graceful stop ladder\n"), std::string::npos);
  EXPECT_NE(out.find("[Server thread/INFO]: Done (1.234s)! For help, type \"help\"\n"), std::string::npos);
  EXPECT_LT(out.find("[boot] interrupt:"), out.find("[Server thread/INFO]: Stopping server\n"));
  EXPECT_LT(out.find("[Server thread/INFO]: Stopping server\n"), out.find("[boot] server stopped"));

  // The install: the archive's tree, consent written, configuration rendered
  // with the flags winning over -set.
  EXPECT_TRUE(fs::exists(server_dir_ / "hv_fakegame"));
  EXPECT_TRUE(fs::exists(server_dir_ / "README.txt"));
  EXPECT_EQ(FileText(server_dir_ / "eula.txt"), "eula=true\n");
  EXPECT_EQ(FileText(server_dir_ / "server.properties"), "motd=E2E server\nmax-players=7\n");
  EXPECT_EQ(publisher->requests - requests_before_, 1);
  // Standard error is no terminal: no progress line, nothing drawn in place.
  const std::string err = agent->Err();
  EXPECT_EQ(err.find("downloading"), std::string::npos) << err;
  EXPECT_EQ(err.find_first_of("\r\x1b"), std::string::npos) << err;
}

// On a terminal, standard error shows the download as one line drawn in
// place ("\r", the text, clear to the end of the line), redrawn as the bytes
// arrive and cleared at its end; standard output reads as anywhere else.
TEST_F(BootE2E, ATerminalShowsTheDownloadInPlace) {
  std::string recipe = WriteRecipe({.archive_path = "/dl/slow/game.tar.gz"});
  auto agent = Boot(RunArgs(recipe, {"--accept-eula"}), testing::StderrTo::kTerminal);
  // Half of the archive is there: a redraw tells the rate and the time left.
  ASSERT_TRUE(agent->WaitErr(" left\x1b[K")) << agent->Out() << agent->Err();
  publisher->ReleaseSlow();
  ASSERT_TRUE(agent->WaitOut(ReadyPrefix())) << agent->Out() << agent->Err();
  agent->Write("stop\n");
  EXPECT_EQ(agent->Wait(), 0) << agent->Err();

  const std::string err = agent->Err();
  const uint64_t total = publisher->archive.size();
  const std::string first =
      "\r" + boot::ProgressText({"game.tar.gz", 0, total, false}, std::chrono::nanoseconds(0)) + "\x1b[K";
  EXPECT_EQ(err.find("\rdownloading"), err.find(first)) << "the first line: " << err;
  const std::string of_total = boot::ProgressText({"game.tar.gz", 0, total, false}, {})
                                   .substr(std::string("downloading game.tar.gz: 0 B").size());
  const std::regex half("\rdownloading game\\.tar\\.gz: [0-9.]+ (B|KiB|MiB)" + of_total +
                        ", [0-9.]+ (B|KiB|MiB|GiB)/s, [0-9hms]+ left\x1b\\[K");
  EXPECT_TRUE(std::regex_search(err, half)) << err;
  // Every drawing of the line is "\r" ... "ESC[K" without a line feed, the
  // last thing of it is its clearing, and nothing else is drawn in place.
  const std::regex drawn("\r[^\r\n\x1b]*\x1b\\[K");
  std::vector<std::string> draws;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), drawn); it != std::sregex_iterator(); ++it) {
    draws.push_back(it->str());
  }
  ASSERT_GE(draws.size(), 3u) << err;
  EXPECT_EQ(draws.back(), "\r\x1b[K");
  for (size_t i = 0; i + 1 < draws.size(); ++i)
    EXPECT_EQ(draws[i].rfind("\rdownloading game.tar.gz: ", 0), 0u) << i;
  const std::string rest = std::regex_replace(err, drawn, "");
  EXPECT_EQ(rest.find_first_of("\r\x1b"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("downloading"), std::string::npos) << rest;

  EXPECT_EQ(
      Head(BootLines(agent->Out())),
      HeadLines(recipe, "[boot] starting: ./hv_fakegame [-Xmx4096M --port " + std::to_string(port_) + "]"));
  EXPECT_EQ(agent->Out().find_first_of("\r\x1b"), std::string::npos);
}

// Ctrl+C (SIGINT) does what a typed stop does; -max-ram-mb sets the heap.
TEST_F(BootE2E, InterruptRunsTheLadder) {
  std::string recipe = WriteRecipe({});
  auto agent = Boot(RunArgs(recipe, {"--accept-eula", "--max-ram-mb", "2048"}));
  ASSERT_TRUE(agent->WaitOut(ReadyPrefix())) << agent->Out() << agent->Err();
  agent->Signal(SIGINT);
  auto status = agent->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << agent->Err();
  std::string out = agent->Out();
  std::vector<std::string> lines = BootLines(out);
  EXPECT_TRUE(
      Contains(lines, "[boot] starting: ./hv_fakegame [-Xmx2048M --port " + std::to_string(port_) + "]"));
  // The fake game was started without --players, so a player line here would mean that a count of
  // zero is reported.
  EXPECT_EQ(IndexOf(lines, "[boot] players"), -1) << "no players, no player lines";
  EXPECT_NE(out.find("\n\n[boot] interrupt: running the graceful stop ladder\n"), std::string::npos);
  EXPECT_NE(out.find("[Server thread/INFO]: Stopping server\n"), std::string::npos);
  EXPECT_EQ(lines.back(), "[boot] server stopped");
}

// A server that ignores "stop" is killed once its rung's timeout passes.
TEST_F(BootE2E, IgnoredStopIsKilledAfterTheLadderTimeout) {
  // The one-second timeout keeps the wait for the kill rung short; the default spec would take
  // ten.
  std::string recipe = WriteRecipe({.game_args = {"--ignore-stop"}, .stop_timeout_s = 1});
  auto agent = Boot(RunArgs(recipe, {"--accept-eula"}));
  ASSERT_TRUE(agent->WaitOut("[Server thread/INFO]: Done (")) << agent->Out() << agent->Err();
  agent->Write("stop\n");
  auto status = agent->Wait();
  ASSERT_TRUE(status.has_value());
  // Having to kill the server still counts as an ordered end of the run, so the status is 0.
  EXPECT_EQ(*status, 0) << agent->Err();
  std::string out = agent->Out();
  EXPECT_NE(out.find("Ignoring stop"), std::string::npos);
  // Together with the line above, this shows that the command reached the server and was not
  // obeyed, so the end came from the kill rung.
  EXPECT_EQ(out.find("Stopping server"), std::string::npos);
  EXPECT_LT(out.find("Ignoring stop"), out.find("[boot] server stopped\n"));
  EXPECT_EQ(BootLines(out).back(), "[boot] server stopped");
}

// A crash below the crash-loop limit is not an error: the server is started
// again after 5 s and the run goes on.
TEST_F(BootE2E, CrashIsRestartedAndTheRunGoesOn) {
  std::string recipe = WriteRecipe({.game_args = {"--crash-once-after-ms", "200"}});
  auto agent = Boot(RunArgs(recipe, {"--accept-eula"}));
  // The newline is part of the text waited for, so the line is complete when the wait returns.
  ASSERT_TRUE(agent->WaitOut("[boot] state: crashed (crashed (exit status 1), restarting in 5s)\n"))
      << agent->Out() << agent->Err();
  // The limit has to cover the 5 s restart delay as well as the second start and its first
  // answered status query.
  ASSERT_TRUE(agent->WaitOut("[boot] state: online", 20s)) << agent->Out();
  agent->Write("stop\n");
  auto status = agent->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << agent->Err();
  std::vector<std::string> lines = BootLines(agent->Out());
  std::vector<std::string> states;
  for (const auto& l : lines) {
    if (l.rfind("[boot] state: ", 0) == 0) states.push_back(l);
  }
  // The exact list has no online state before the crash: the first process lives about 200 ms and
  // is expected to end before a status query succeeds. The second one stays up, as the crash
  // happens once.
  EXPECT_EQ(states, (std::vector<std::string>{
                        "[boot] state: starting (process spawned)",
                        "[boot] state: crashed (crashed (exit status 1), restarting in 5s)",
                        "[boot] state: starting (process spawned)",
                        "[boot] state: online (slp: first successful status (version 1.21.4))",
                    }));
  EXPECT_EQ(lines.back(), "[boot] server stopped");
}

// Consent is never assumed: without --accept-eula the run ends with status 3
// before anything is downloaded, naming every consent URL.
TEST_F(BootE2E, ConsentRequiredEndsBeforeAnyDownload) {
  std::string recipe =
      WriteRecipe({.consent_urls = {"https://example.test/eula", "https://example.test/more-terms"}});
  auto agent = Boot(RunArgs(recipe));
  auto status = agent->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 3);
  // The URLs stand in one pair of brackets, parted by a blank and in the order of the recipe's
  // steps.
  EXPECT_EQ(agent->Err(),
            "boot: this game's terms require explicit acceptance ([https://example.test/eula "
            "https://example.test/more-terms]); read them, then re-run with --accept-eula\n");
  // Comparing the whole output shows that the run ended after loading the recipe, with no install
  // line.
  EXPECT_EQ(agent->Out(), "[boot] recipe e2e-game (E2E Game) loaded from " + recipe + "\n");
  EXPECT_EQ(publisher->requests - requests_before_, 0);
  EXPECT_FALSE(fs::exists(server_dir_ / "eula.txt"));
}

// Runs the agent once for each bad recipe. Standard output must stay empty, so the failure comes
// before the line that reports the recipe as loaded, and nothing may be downloaded even though
// consent is given.
TEST_F(BootE2E, RecipeErrorsEndWithStatus1) {
  struct Case {
    std::string name;
    bool write;
    RecipeSpec recipe;
    std::string want_err;  // after "boot: "; a prefix when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"invalid",
       true,
       {.valid = false},
       "recipespec: invalid run.stop: stop ladder must end in {type: kill}\n"},
      {"invalid id", true, {.id = "Bad_Id"}, "recipespec: invalid id: id must be lowercase [a-z0-9-]\n"},
      {"missing", false, {}, "recipespec: load ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same path, so the file of the case before must go or the "missing" case
    // would find it.
    fs::remove(root_ / "recipe.yaml");
    std::string recipe = c.write ? WriteRecipe(c.recipe) : (root_ / "recipe.yaml").string();
    auto agent = Boot(RunArgs(recipe, {"--accept-eula"}));
    auto status = agent->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    if (c.want_err.ends_with("...")) {
      // Cuts the three dots off, so "recipespec: load ..." is compared as the prefix "boot:
      // recipespec: load " and the rest of the message is left open.
      EXPECT_EQ(agent->Err().rfind("boot: " + c.want_err.substr(0, c.want_err.size() - 3), 0), 0u)
          << agent->Err();
    } else {
      EXPECT_EQ(agent->Err(), "boot: " + c.want_err);
    }
    EXPECT_EQ(agent->Out(), "");
    // The server directory is made before the recipe is read.
    EXPECT_TRUE(fs::is_directory(server_dir_));
  }
  EXPECT_EQ(publisher->requests - requests_before_, 0);
}

// The run itself, in process, against the real engine, launcher and Server
// List Ping, with short poll intervals: the player lines follow the
// server's counts 0, 2, 2, 1 of 10.
TEST_F(BootE2E, PlayerLinesFollowTheServersCounts) {
  std::string recipe = WriteRecipe({.game_args = {"--players", "0,2,2,1"}});
  // Guards out, which the run appends to through the callback while this thread searches it.
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  boot::Options o;
  o.recipe_path = recipe;
  o.server_dir = server_dir_.string();
  o.runtimes_dir = (root_ / "rt").string();
  o.cache_dir = (root_ / "cache").string();
  o.accept_eula = true;
  o.config_values = {{"max_ram_mb", "1024"}};
  o.ready_poll_every = 50ms;
  o.player_poll_every = 50ms;
  o.out = [&](std::string_view s) {
    {
      std::lock_guard lock(mu);
      out += s;
    }
    cv.notify_all();
  };
  auto [ctx, cancel] = Context().WithCancel();
  Error result;
  recipes::Engine engine = recipes::NewEngine();
  // The lambda holds its own copy of the context; the rest is captured by reference and must
  // outlive the join. The result is written on this thread and read only after the join.
  std::thread run(
      [&, ctx = ctx] { result = boot::Run(ctx, engine, std::make_shared<supervisor::ExecLauncher>(), o); });
  {
    // The lock must be released before the join: the run still prints while it stops, and its
    // callback would wait for this mutex forever.
    std::unique_lock lock(mu);
    bool seen = cv.wait_for(
        lock, 30s, [&] { return out.find("[boot] players: 2 -> 1 (of 10)\n") != std::string::npos; });
    // A fatal assertion would leave the function with the thread still joinable, and its
    // destructor would then end the whole test program.
    EXPECT_TRUE(seen) << out;
  }
  // Cancelling the context takes the place of Ctrl+C here: the run stops the server and returns
  // without an error.
  cancel();
  run.join();
  EXPECT_FALSE(result) << result.message();

  std::vector<std::string> players;
  for (const auto& l : BootLines(out)) {
    if (l.rfind("[boot] players", 0) == 0 || l.rfind("[boot] event", 0) == 0) players.push_back(l);
  }
  // From 0 to 2 prints the change and the first-player event, the second 2 prints nothing, and 2
  // to 1 prints a change without an event. The starting count of 0 has no player line and appears
  // only in the ready line.
  EXPECT_EQ(players, (std::vector<std::string>{
                         "[boot] players: 0 -> 2 (of 10)",
                         "[boot] event: first_player_connected source=slp confidence=query_only players=2",
                         "[boot] players: 2 -> 1 (of 10)",
                     }));
  EXPECT_NE(out.find(ReadyPrefix() + " (version 1.21.4, 0/10 players, "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("[boot] server stopped\n"));
}

}  // namespace
}  // namespace hv
