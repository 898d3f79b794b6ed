// The agent service against real processes (the fake game server), a real
// record store in a temporary directory and the real console ring and
// supervisor. Only the install engine is replaced, where it is not what a
// test is about.
#include "ui/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "core/utf8.h"
#include "platform/process_usage.h"
#include "support/temp_dir.h"
#include "ui/console_commands.h"
#include "uitest/service_harness.h"

namespace hv::ui {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using test::FakeServer;
using test::ServiceHarness;

// ---------------------------------------------------------------------------
// Pure rules.

TEST(ServiceRules, ConnectAddress) {
  // One leading "srv-" is removed from the id, and the rest becomes the first label of the host
  // name. "srv-srv-x" therefore keeps its second prefix, "my-srv-1" is left whole because the text
  // is not at the start, and a bare "srv-" leaves an empty label.
  struct Row {
    std::string id;
    std::string want;
  };
  for (const Row& row : std::vector<Row>{
           {"srv-frostpeak", "frostpeak.usc1.example.net:25565"},
           {"srv", "srv.usc1.example.net:25565"},
           {"abc", "abc.usc1.example.net:25565"},
           {"srv-", ".usc1.example.net:25565"},
           {"srv-srv-x", "srv-x.usc1.example.net:25565"},
           {"my-srv-1", "my-srv-1.usc1.example.net:25565"},
       }) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(ConnectAddress(row.id, "example.net"), row.want);
  }
}

// The expected hashes follow h = h * 31 + character, starting at 0 and kept to 32 bits. For "Alex"
// that runs 65, 2123, 65914, 2043454. The empty name stays at 0 and still has to get a colour
// pair. The colours must not change for a given name, so a change to the hash or to the palette
// shows up here.
TEST(ServiceRules, PlayerColours) {
  struct Row {
    std::string name;
    uint32_t hash;
    std::array<std::string, 2> colors;
  };
  for (const Row& row : std::vector<Row>{
           {"Steve", 80208819u, {"#ec4899", "#fce7f3"}},
           {"Alex", 2043454u, {"#8b5cf6", "#ede9fe"}},
           {"a", 97u, {"#22c55e", "#dcfce7"}},
           {"", 0u, {"#4f7cff", "#dbe4ff"}},
           // The hash wraps modulo 2^32: a 64-bit hash would give both
           // other colours, one that never wraps the first.
           {"xXx_Dragonslayer_xXx", 2116538577u, {"#ec4899", "#fce7f3"}},
           {std::string(64, 'z'), 1582229504u, {"#f59e0b", "#fef3c7"}},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PlayerNameHash(row.name), row.hash);
    EXPECT_EQ(PlayerColors(row.name), row.colors);
  }
}

// ASCII letters are lowered and digits kept; any run of other bytes becomes one dash, and dashes
// at the ends are dropped. "a__b--c" gives "a-b-c". Letters outside ASCII count as other bytes, so
// "Ünïcode" loses its first letter and gives "n-code". When nothing is left, the slug is "world",
// so the result is never empty.
TEST(ServiceRules, Slug) {
  struct Row {
    std::string world;
    std::string slug;
  };
  for (const Row& row : std::vector<Row>{
           {"  Frost Peak!! ", "frost-peak"},
           {"Frost Peak", "frost-peak"},
           {"frost-peak", "frost-peak"},
           {"!!!", "world"},
           {"", "world"},
           {"Ünïcode Wörld", "n-code-w-rld"},
           {"a__b--c", "a-b-c"},
           {"  -x- ", "x"},
           {"Server 2", "server-2"},
       }) {
    SCOPED_TRACE(row.world);
    EXPECT_EQ(Slugify(row.world), row.slug);
  }
}

// The deadline is the sum of the waits of all stop steps plus a grace of 10 seconds: 15 + 0 + 10 =
// 25, then 5 + 20 + 0 + 10 = 35. With no steps only the grace remains.
TEST(ServiceRules, StopDeadlineIsGracePlusLadder) {
  serverstate::Record r;
  r.stop = {{"stdin", "stop", 15}, {"kill", "", 0}};
  EXPECT_EQ(StopDeadline(r), 25s);
  r.stop = {{"stdin", "save-all", 5}, {"stdin", "stop", 20}, {"kill", "", 0}};
  EXPECT_EQ(StopDeadline(r), 35s);
  r.stop.clear();
  EXPECT_EQ(StopDeadline(r), 10s);
}

TEST(ServiceRules, SnapshotJsonShape) {
  ServerSnapshot s;
  s.server_id = "srv-a";
  // A byte that is not valid UTF-8. The JSON library throws when it dumps such a string, so ToJson
  // has to replace the byte with U+FFFD first; the dump at the end of the test would fail
  // otherwise.
  s.world_name = std::string("bad \xff name");
  s.game.id = "custom";
  s.game.name = "Custom";
  s.game_known = false;
  s.state = "online";
  s.address = "a.usc1.example.net:25565";
  s.players = {PlayerInfo{"Steve", 0, PlayerColors("Steve")}};
  s.player_count = 1;
  s.max_players = 10;
  s.ram_cap_gb = 4;
  nlohmann::ordered_json j = ToJson(s);
  // ordered_json keeps insertion order, so this compares the sequence of the keys as well as their
  // names. A new field has to be added here in its place.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"serverId", "worldName", "game", "gameLabel", "state", "address",
                                            "players", "playerCount", "maxPlayers", "autoRestart", "cpuPct",
                                            "ramUsedGb", "ramCapGb", "ramPct", "relayUsedGb", "relayCapGb",
                                            "relayPct"}));
  EXPECT_EQ(j["worldName"], "bad \xEF\xBF\xBD name");
  // A game without art must give an empty array, not null.
  EXPECT_EQ(j["game"]["art"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["players"][0].dump(), R"({"name":"Steve","pingMs":0,"colors":["#ec4899","#fce7f3"]})");
  // Neither this field nor autoRestart was set above, so these are the defaults of a new snapshot.
  EXPECT_EQ(j["relayCapGb"], 100);
  EXPECT_EQ(j["autoRestart"], true);
  EXPECT_NO_THROW((void)j.dump());
}

// ---------------------------------------------------------------------------
// Construction and restore.

TEST(ServiceRestore, NothingMounted) {
  // The harness is declared before the service and so is destroyed after it, as the service uses
  // the harness's directories and outputs. The tests below keep this order.
  ServiceHarness h;
  auto svc = h.Make();
  EXPECT_FALSE(svc->SubscribeServer().has_value());
  EXPECT_EQ(svc->CurrentServerID(), "");
  EXPECT_EQ(svc->StartServer().message(), "ui: no server configured");
  EXPECT_EQ(svc->StopServer().message(), "ui: no server configured");
  EXPECT_EQ(svc->RestartServer().message(), "ui: no server configured");
  EXPECT_EQ(svc->SendCommand("say hi").message(), "ui: no server configured");
  // SendConsole words its error without the "ui: " prefix that the page's calls have.
  EXPECT_EQ(svc->SendConsole("say hi", false).message(), "no server configured");
  EXPECT_TRUE(svc->SubscribeConsole().empty());
  EXPECT_FALSE(svc->IsServerRunning());
  // Without a server there is no state to report, so the call must pass quietly and send nothing.
  svc->ReportCurrentState();
  EXPECT_TRUE(h.out.Reports().empty());
  EXPECT_EQ(svc->OpenURL("https://example.com").message(), "ui: not configured");
}

TEST(ServiceRestore, LegacyRecordMigration) {
  struct Row {
    std::string name;
    std::string legacy;  // file content
    bool mounted;        // a record is mounted afterwards
    bool renamed;        // the file got ".migrated"
    std::string warn;    // a log line that must appear
  };
  // The old record claims a live process on purpose. Migration must keep the server but not
  // believe the claim: the pid may by now belong to an unrelated process.
  serverstate::Record legacy = ServiceHarness::BaseRecord("srv-legacy", "/nonexistent", {});
  legacy.pid = 4242;
  legacy.process_exe = "/usr/bin/java";
  legacy.last_state = "online";
  // This record decodes without trouble but names no server, which is why the expected log line
  // has an empty err, unlike the text that is no JSON at all.
  serverstate::Record no_id = legacy;
  no_id.server_id = "";
  for (const Row& row : std::vector<Row>{
           {"valid", serverstate::EncodeRecord(legacy), true, true,
            "msg=\"ui: migrated ui-server.json into the serverstate store\" server=srv-legacy"},
           {"empty id", serverstate::EncodeRecord(no_id), false, false,
            "msg=\"ui: legacy server record unreadable, ignoring\" err=\"\""},
           {"not json", "{nope", false, false, "msg=\"ui: legacy server record unreadable, ignoring\" err="},
       }) {
    SCOPED_TRACE(row.name);
    ServiceHarness h;
    testing::PutFile(h.ConfigDir() / "ui-server.json", row.legacy);
    auto svc = h.Make();
    EXPECT_EQ(svc->SubscribeServer().has_value(), row.mounted);
    // The old file is renamed only after a successful migration. A file that could not be used
    // stays where it was under its own name, so nothing is lost.
    EXPECT_EQ(fs::exists(h.ConfigDir() / "ui-server.json.migrated"), row.renamed);
    EXPECT_EQ(fs::exists(h.ConfigDir() / "ui-server.json"), !row.renamed);
    EXPECT_NE(h.Logs().find(row.warn), std::string::npos) << h.Logs();
    if (row.mounted) {
      // Saved as "stopped", so the recorded pid is cleared, not adopted.
      auto saved = h.Store().Load("srv-legacy");
      ASSERT_TRUE(saved.ok()) << saved.error().message();
      EXPECT_EQ(saved->last_state, "stopped");
      EXPECT_EQ(saved->pid, 0);
      EXPECT_EQ(saved->process_exe, "");
      EXPECT_EQ(svc->StateWord(), "stopped");
      // Nothing in the log may speak of adoption, which would mean that the service had acted on
      // the recorded pid.
      EXPECT_EQ(h.Logs().find("adopt"), std::string::npos);
    }
  }
}

TEST(ServiceRestore, StoreRecordWinsOverLegacy) {
  ServiceHarness h;
  serverstate::Record in_store = ServiceHarness::BaseRecord("srv-store", h.tmp.Path().string(), {});
  ASSERT_FALSE(h.Store().Save(in_store));
  testing::PutFile(h.ConfigDir() / "ui-server.json",
                   serverstate::EncodeRecord(ServiceHarness::BaseRecord("srv-legacy", "/x", {})));
  auto svc = h.Make();
  EXPECT_EQ(svc->CurrentServerID(), "srv-store");
  // The old file is neither read into the store nor renamed when the store already has a record.
  EXPECT_TRUE(fs::exists(h.ConfigDir() / "ui-server.json"));
}

TEST(ServiceRestore, StoppedRecordWithPidIsCleared) {
  ServiceHarness h;
  serverstate::Record r = ServiceHarness::BaseRecord("srv-a", h.tmp.Path().string(), {});
  // A record that says "stopped" yet names a process contradicts itself. The state wins: pid,
  // creation time and executable are cleared together, and the result is saved, as the test reads
  // it back from the store.
  r.pid = 999999;
  r.process_created_at = std::chrono::system_clock::now();
  r.process_exe = "/usr/bin/java";
  r.last_state = "stopped";
  ASSERT_FALSE(h.Store().Save(r));
  auto svc = h.Make();
  auto saved = h.Store().Load("srv-a");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->pid, 0);
  EXPECT_EQ(saved->process_created_at, serverstate::Time{});
  EXPECT_EQ(saved->process_exe, "");
  EXPECT_EQ(svc->StateWord(), "stopped");
}

TEST(ServiceRestore, AdoptsALiveServerAndStopsIt) {
  ServiceHarness h;
  // A server left running by an earlier agent.
  FakeServer orphan(h.tmp.Path(), {"--say", "hello"});
  serverstate::Record r = ServiceHarness::BaseRecord("srv-a", h.tmp.Path().string(), {});
  r.exe = test::FakeServerPath();
  // The pid alone does not identify a process, because the system reuses pids. Creation time and
  // executable are recorded with it, and here all three come from the live process, so that the
  // adoption can match them.
  r.pid = orphan.identity.pid;
  r.process_created_at = orphan.identity.created_at;
  r.process_exe = orphan.identity.exe;
  r.last_state = "online";
  // The ladder is short because the service holds no standard input for an adopted process. The
  // wait of one second keeps the test quick, and the kill step needs no input.
  r.stop = {{"stdin", "stop", 1}, {"kill", "", 0}};
  ASSERT_FALSE(h.Store().Save(r));

  auto svc = h.Make();
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "online"; })) << h.Logs();
  auto lines = svc->SubscribeConsole();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, console::Kind::kSys);
  EXPECT_EQ(lines[0].text,
            fmt::format("[Agent] Reconnected to your running server (pid {}). Console history and "
                        "commands are unavailable until the next restart.",
                        orphan.identity.pid));
  EXPECT_NE(h.Logs().find(fmt::format("msg=\"ui: adopted running server process\" server=srv-a pid={}",
                                      orphan.identity.pid)),
            std::string::npos);
  EXPECT_TRUE(svc->IsServerRunning());

  // No standard input for an adopted process.
  EXPECT_FALSE(svc->SendCommand("say hi"));
  EXPECT_EQ(svc->SubscribeConsole().back().text, kAdoptedConsoleWarning);
  EXPECT_EQ(svc->SendConsole("say hi", false).message(),
            "console is unavailable for this run; restart the server");

  // Stop returns once the process has ended.
  ASSERT_FALSE(svc->StopServer());
  EXPECT_TRUE(orphan.Ended());
  // The process has ended when StopServer returns, but the saved record may follow a little later,
  // so the test waits for the store before it checks the rest.
  ASSERT_TRUE(h.WaitFor([&] {
    auto r = h.Store().Load("srv-a");
    return r.ok() && r->last_state == "stopped";
  }));
  EXPECT_EQ(svc->StateWord(), "stopped");
  auto saved = h.Store().Load("srv-a");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->pid, 0);
  EXPECT_EQ(saved->last_state, "stopped");
}

TEST(ServiceRestore, AServerOutlivesTheAgentAndIsAdoptedByTheNext) {
  ServiceHarness h;
  int64_t pid = 0;
  {
    auto first = h.Make();
    ASSERT_FALSE(first->MountServer(h.Record("srv-a", {"--ready", "Done (1.0s)!"})));
    ASSERT_FALSE(first->StartServer());
    // Waits for the saved record and not for StateWord, because the store is all that the next
    // agent sees. Leaving the scope before "online" is saved would make the second half depend on
    // timing.
    ASSERT_TRUE(h.WaitFor([&] {
      auto r = h.Store().Load("srv-a");
      return r.ok() && r->last_state == "online";
    }));
    pid = first->CurrentRecord()->pid;
  }  // the agent exits; its server does not
  ASSERT_GT(pid, 0);
  // The process still exists after its agent has been destroyed, so destroying the service must
  // not stop the server.
  EXPECT_TRUE(supervisor::SystemProcessQuery()->Identity(pid).ok());

  auto second = h.Make();
  ASSERT_TRUE(h.WaitFor([&] { return second->StateWord() == "online"; })) << h.Logs();
  // The same pid shows that the second agent took over the running process and did not start
  // another one.
  EXPECT_EQ(second->CurrentRecord()->pid, pid);
  auto lines = second->SubscribeConsole();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text,
            fmt::format("[Agent] Reconnected to your running server (pid {}). Console history and "
                        "commands are unavailable until the next restart.",
                        pid));
  ASSERT_FALSE(second->StopServer());
  EXPECT_FALSE(second->IsServerRunning());
}

TEST(ServiceRestore, GoneServerRunsTheCrashPolicy) {
  ServiceHarness h;
  serverstate::Record r = ServiceHarness::BaseRecord("srv-a", h.tmp.Path().string(), {});
  r.pid = 999999999;  // beyond any pid
  r.process_created_at = std::chrono::system_clock::now();
  r.process_exe = "/usr/bin/java";
  // A state other than "stopped" says that the server should be running. With its process gone,
  // that counts as a crash and not as an ordinary stop.
  r.last_state = "starting";
  ASSERT_FALSE(h.Store().Save(r));
  auto svc = h.Make();
  // Looked up without waiting, so the decision has to be made and logged while the service is
  // being made.
  EXPECT_NE(h.Logs().find("msg=\"ui: server did not survive the agent restart; crash policy applied\" "
                          "server=srv-a pid=999999999"),
            std::string::npos)
      << h.Logs();
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "crashed"; }));
  // A restart is pending: the server counts as running.
  EXPECT_TRUE(svc->IsServerRunning());
  auto lines = svc->SubscribeConsole();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, console::Kind::kWarn);
  EXPECT_TRUE(
      lines[0].text.starts_with("[Agent] crashed while the agent was away: process 999999999 is gone"))
      << lines[0].text;
  // Stopping cancels the pending restart.
  ASSERT_FALSE(svc->StopServer());
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "stopped"; }));
  EXPECT_FALSE(svc->IsServerRunning());
}

// ---------------------------------------------------------------------------
// Lifecycle of a mounted server.

TEST(ServiceLifecycle, ReadyLineSetsOnlineOnceAndOnlyWhileStarting) {
  ServiceHarness h;
  auto svc = h.Make();
  ASSERT_FALSE(svc->MountServer(h.Record("srv-a", {"--ready", "Done (1.234s)! For help, type \"help\""})));
  // A match while stopped changes nothing.
  svc->PushConsole(console::Kind::kPlain, "Done (9.999s)!");
  EXPECT_EQ(svc->StateWord(), "stopped");

  ASSERT_FALSE(svc->StartServer());
  const std::vector<std::string> online{"starting", "online"};
  // The report follows the saved record.
  ASSERT_TRUE(h.WaitFor([&] { return h.out.ReportStates("srv-a") == online; })) << h.Logs();
  // A second match while online changes nothing either.
  ASSERT_FALSE(svc->SendCommand("say Done (2.000s)!"));
  // The line has to arrive before the reports are compared. Otherwise the check could pass simply
  // because the second match had not been seen yet.
  ASSERT_TRUE(h.WaitFor([&] { return h.out.HasConsole("Done (2.000s)!"); }));
  EXPECT_EQ(h.out.ReportStates("srv-a"), online);

  auto snap = svc->SubscribeServer();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->state, "online");
  EXPECT_EQ(snap->address, "a.usc1.example.net:25565");
  EXPECT_EQ(snap->game.id, "minecraft-java");
  EXPECT_EQ(snap->game.name, "Minecraft Java Edition Server");

  auto saved = h.Store().Load("srv-a");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->last_state, "online");
  EXPECT_GT(saved->pid, 0);
  EXPECT_NE(saved->started_at, serverstate::Time{});

  ASSERT_FALSE(svc->StopServer());
  // The whole history is compared, so a repeated or skipped state fails the test even when the
  // final state is right.
  const std::vector<std::string> want{"starting", "online", "stopping", "stopped"};
  EXPECT_TRUE(h.WaitFor([&] { return h.out.ReportStates("srv-a") == want; }))
      << ::testing::PrintToString(h.out.ReportStates("srv-a"));
  EXPECT_EQ(svc->StateWord(), "stopped");
  EXPECT_FALSE(svc->IsServerRunning());

  // A restart after a stop can signal online again.
  ASSERT_FALSE(svc->RestartServer());
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "online"; }));
  ASSERT_FALSE(svc->StopServer());
}

TEST(ServiceLifecycle, ServersRunInASessionOfTheirOwn) {
  ServiceHarness h;
  auto svc = h.Make();
  ASSERT_FALSE(svc->MountServer(h.Record("srv-a", {"--ready", "Done (1.0s)!"})));
  ASSERT_FALSE(svc->StartServer());
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "online"; }));
  const pid_t pid = static_cast<pid_t>(svc->CurrentRecord()->pid);
  ASSERT_GT(pid, 0);
  // A session leader, away from the agent's terminal and process group.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  ASSERT_FALSE(svc->StopServer());
}

// The agent quits while its server floods the console: lines that come in
// while the service lets go of the mount reach nothing (the server keeps
// running for the next agent).
TEST(ServiceLifecycle, QuitWhileTheServerPrintsLetsGoCleanly) {
  ServiceHarness h;
  pid_t pid = 0;
  // The server is mounted and started in the first round only. Each later round adopts the process
  // that the round before left running, then restarts it so that its output comes to this agent.
  // Several rounds give the race between incoming lines and the teardown more chances to happen.
  for (int round = 0; round < 5; ++round) {
    auto svc = h.Make();
    if (round == 0) {
      ASSERT_FALSE(svc->MountServer(h.Record("srv-a", {"--ready", "Done (1.0s)!", "--tick-ms", "1"})));
      ASSERT_FALSE(svc->StartServer());
    } else {
      ASSERT_FALSE(svc->RestartServer());  // an adopted server's console is not this agent's
    }
    // The old pid is excluded because right after the restart call the record could still name the
    // adopted process.
    ASSERT_TRUE(h.WaitFor([&] { return svc->CurrentRecord()->pid > 0 && svc->CurrentRecord()->pid != pid; }));
    pid = static_cast<pid_t>(svc->CurrentRecord()->pid);
    // Counts from the present number, since the harness keeps the events of earlier rounds. Twenty
    // further lines show that output is flowing at the moment the service is dropped.
    const size_t seen = h.out.Events(kEventConsoleLine).size();
    ASSERT_TRUE(h.WaitFor([&] { return h.out.Events(kEventConsoleLine).size() > seen + 20; }));
    svc.reset();  // while "tick N" lines keep coming
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "the server outlives its agent";
  }
  // The last server is still running at this point; one more agent adopts it and stops it, so that
  // the test leaves no process behind.
  auto last = h.Make();
  ASSERT_FALSE(last->StopServer());
}

TEST(ServiceLifecycle, ConsoleLinesReachTheGatewayAndTheListeners) {
  ServiceHarness h;
  auto svc = h.Make();
  std::mutex mu;
  std::vector<std::string> heard;
  const uint64_t id = svc->AddConsoleListener([&](const console::ConsoleLine& line) {
    // Listeners are called while server output is being handled, possibly on another thread, so
    // the list is guarded here and wherever it is read while the listener is active.
    std::lock_guard lock(mu);
    heard.push_back(line.text);
  });
  ASSERT_FALSE(svc->MountServer(
      h.Record("srv-a", {"--say", "first", "--say", "bearer abc.def", "--ready", "Done (1.0s)!"})));
  ASSERT_FALSE(svc->StartServer());
  ASSERT_TRUE(h.WaitFor([&] {
    // Counts lines and not batches, because one batch may carry several lines.
    size_t n = 0;
    for (const auto& b : h.out.Batches()) n += b.lines.size();
    return n >= 3;
  }));
  auto batches = h.out.Batches();
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches[0].server_id, "srv-a");
  // Line numbers start at 1 for a newly mounted server.
  EXPECT_EQ(batches[0].first_seq, 1u);
  std::vector<std::string> texts;
  for (const auto& b : batches) {
    for (const auto& l : b.lines) texts.push_back(l.text);
  }
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "first");
  // The text sent to the gateway has the credential-like line replaced as a whole. The page's
  // events and the listeners get the original, so the replacement must apply to the outgoing copy
  // and not to the stored line.
  EXPECT_EQ(texts[1], "[redacted]");
  EXPECT_EQ(texts[2], "Done (1.0s)!");
  // The page sees the line as it is.
  EXPECT_TRUE(h.out.HasConsole("bearer abc.def"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "bearer abc.def", "Done (1.0s)!"}));
  }
  svc->RemoveConsoleListener(id);
  svc->PushConsole(console::Kind::kSys, "after");
  {
    std::lock_guard lock(mu);
    // The line pushed after the removal did not reach the listener. The earlier three stay as they
    // were.
    EXPECT_EQ(heard.size(), 3u);
  }
  ASSERT_FALSE(svc->StopServer());
}

TEST(ServiceLifecycle, ConsoleLinesBecomeEventsOnlyWhileAPageListens) {
  ServiceHarness h;
  std::atomic<bool> listening = false;
  ServiceOptions o = h.Options();
  // The callback is asked again as lines come in, so changing the flag takes effect without a
  // remount.
  o.page_listens = [&] { return listening.load(); };
  auto svc = h.Make(std::move(o));
  ASSERT_FALSE(svc->MountServer(h.Record("srv-a", {"--say", "first"})));
  svc->PushConsole(console::Kind::kSys, "unseen");
  listening = true;
  svc->PushConsole(console::Kind::kSys, "seen");
  // Events leave in order: once the second is out, the first would be too.
  ASSERT_TRUE(h.WaitFor([&] { return h.out.HasConsole("seen"); }));
  EXPECT_FALSE(h.out.HasConsole("unseen"));
  // The gateway's log stream takes both.
  ASSERT_TRUE(h.WaitFor([&] {
    size_t n = 0;
    for (const auto& b : h.out.Batches()) n += b.lines.size();
    return n >= 2;
  }));
}

TEST(ServiceLifecycle, CrashDetailBecomesOneWarnLine) {
  ServiceHarness h;
  auto svc = h.Make();
  // The server exits by itself after 20 ms with code 3 and without ever printing a ready line. An
  // exit that nobody asked for is a crash, even this early.
  ASSERT_FALSE(svc->MountServer(h.Record("srv-a", {"--exit-after-ms", "20", "--exit-code", "3"})));
  ASSERT_FALSE(svc->StartServer());
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "crashed"; }));
  ASSERT_FALSE(svc->StopServer());  // cancels the restart: "stopped" with a detail
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "stopped"; }));
  std::vector<std::string> warns;
  for (const auto& l : svc->SubscribeConsole()) {
    if (l.kind == console::Kind::kWarn) warns.push_back(l.text);
  }
  // Both the "crashed" state and the later "stopped" state carry a detail, yet the console may
  // show the crash only once.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("[Agent] crashed (")) << warns[0];
  EXPECT_TRUE(warns[0].ends_with("restarting in 5s")) << warns[0];
}

TEST(ServiceLifecycle, TheCrashPolicyRestartsTheServerOnline) {
  ServiceHarness h;
  std::mutex mu;
  // Restarts that the supervisor asks for are collected here and not run. The test can then check
  // the requested delay and fire the action itself, without waiting five seconds.
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> timers;
  ServiceOptions o = h.Options();
  o.supervisor_scheduler = [&](std::chrono::nanoseconds delay, std::function<void()> action) {
    std::lock_guard lock(mu);
    timers.emplace_back(delay, std::move(action));
  };
  auto svc = h.Make(std::move(o));
  testing::TempDir dir;  // the fake game marks its one crash here
  serverstate::Record r =
      ServiceHarness::BaseRecord("srv-a", dir.Path().string(), {"--crash-once-after-ms", "200"});
  r.exe = HV_FAKEGAME;
  ASSERT_FALSE(svc->MountServer(r));
  ASSERT_FALSE(svc->StartServer());
  ASSERT_TRUE(h.WaitFor([&] {
    std::lock_guard lock(mu);
    return timers.size() == 1;
  })) << h.Logs();
  EXPECT_EQ(timers[0].first, 5s);
  // The timer may be set before the report of the crash has gone out, so the reports are waited
  // for separately.
  ASSERT_TRUE(h.WaitFor([&] { return h.out.ReportStates("srv-a").size() == 3; }));
  EXPECT_EQ(h.out.ReportStates("srv-a"), (std::vector<std::string>{"starting", "online", "crashed"}));
  EXPECT_TRUE(svc->IsServerRunning());  // a restart is pending

  timers[0].second();  // the delay has passed
  const std::vector<std::string> want{"starting", "online", "crashed", "starting", "online"};
  EXPECT_TRUE(h.WaitFor([&] { return h.out.ReportStates("srv-a") == want; }))
      << ::testing::PrintToString(h.out.ReportStates("srv-a"));
  ASSERT_FALSE(svc->StopServer());
}

TEST(ServiceLifecycle, RemountStopsAndForgetsTheOldServer) {
  ServiceHarness h;
  auto svc = h.Make();
  serverstate::Record a = h.Record("srv-a", {"--ready", "Done (1.0s)!"});
  // Saving the record first gives the remount a file to delete; without it the check for a missing
  // record would prove nothing.
  ASSERT_FALSE(h.Store().Save(a));
  ASSERT_FALSE(svc->MountServer(a));
  ASSERT_FALSE(svc->StartServer());
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "online"; }));
  const int64_t old_pid = svc->CurrentRecord()->pid;
  ASSERT_GT(old_pid, 0);

  serverstate::Record b = h.Record("srv-b", {});
  ASSERT_FALSE(h.Store().Save(b));
  ASSERT_FALSE(svc->MountServer(b));
  EXPECT_EQ(svc->CurrentServerID(), "srv-b");
  EXPECT_EQ(svc->StateWord(), "stopped");
  // The old process has ended and its record is gone; its late events did
  // not bring the record back.
  EXPECT_FALSE(supervisor::SystemProcessQuery()->Identity(old_pid).ok());
  EXPECT_TRUE(h.Store().Load("srv-a").error().Is(serverstate::kErrNoRecord));
  EXPECT_TRUE(h.Store().Load("srv-b").ok());
  EXPECT_TRUE(svc->SubscribeConsole().empty());

  // The same id again keeps its file.
  ASSERT_FALSE(svc->MountServer(b));
  EXPECT_TRUE(h.Store().Load("srv-b").ok());
}

// Two ids that share a record file name ("a b" and "a/b" are both a-b.json):
// the install of the new one saved its record over the old one's, and the
// remount must not delete it as the old server's.
TEST(ServiceLifecycle, RemountKeepsANewRecordThatSharesTheOldOnesFile) {
  ServiceHarness h;
  auto svc = h.Make();
  serverstate::Record old_record = h.Record("a b", {});
  ASSERT_FALSE(h.Store().Save(old_record));
  ASSERT_FALSE(svc->MountServer(old_record));

  serverstate::Record new_record = h.Record("a/b", {});
  // Checks the premise of the test. If the store gave the two ids separate files, the rest would
  // pass without covering the clash.
  ASSERT_EQ(h.Store().Path(new_record.server_id), h.Store().Path(old_record.server_id));
  ASSERT_FALSE(h.Store().Save(new_record));
  ASSERT_FALSE(svc->MountServer(new_record));
  EXPECT_EQ(svc->CurrentServerID(), "a/b");
  auto kept = h.Store().Load("a/b");
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->server_id, "a/b");
  // The record must survive because its deletion was never tried, not because an attempt failed.
  EXPECT_EQ(h.Logs().find("ui: stale server record not deleted"), std::string::npos) << h.Logs();
}

TEST(ServiceLifecycle, StopGivesUpAtTheDeadline) {
  ServiceHarness h;
  // The processes of this launcher ignore the kill, so only the deadline can end the stop.
  auto launcher = std::make_shared<test::UnkillableLauncher>();
  ServiceOptions o = h.Options();
  o.launcher = launcher;
  o.stop_grace = 50ms;
  auto svc = h.Make(std::move(o));
  serverstate::Record r = h.Record("srv-a", {});
  // The single step waits 0 seconds, so together with the grace set above the deadline is 50 ms.
  r.stop = {{"kill", "", 0}};
  ASSERT_FALSE(svc->MountServer(r));
  ASSERT_FALSE(svc->StartServer());
  Error e = svc->StopServer();
  EXPECT_EQ(e.message(), "ui: stop: context deadline exceeded");
  // The wrapped cause is still recognisable, so callers can test for a timeout without comparing
  // texts.
  EXPECT_TRUE(e.Is(kErrDeadlineExceeded));
  EXPECT_EQ(launcher->kills.load(), 1);
  // Ends the simulated processes only after the checks; doing it earlier would let the stop
  // succeed.
  launcher->EndAll();
}

TEST(ServiceLifecycle, BadReadyPatternDisablesOnlineDetection) {
  ServiceHarness h;
  auto svc = h.Make();
  serverstate::Record r = h.Record("srv-a", {"--ready", "Done (1.0s)!"});
  // The open parenthesis makes this an invalid regular expression. Mounting still succeeds,
  // because a server without online detection can be started and stopped all the same.
  r.ready_pattern = "Done (";
  ASSERT_FALSE(svc->MountServer(r));
  EXPECT_NE(h.Logs().find("msg=\"ui: bad ready pattern, online detection disabled\""), std::string::npos);
  ASSERT_FALSE(svc->StartServer());
  // The ready text has to be out before the state is read, or "starting" would hold for the wrong
  // reason.
  ASSERT_TRUE(h.WaitFor([&] { return h.out.HasConsole("Done (1.0s)!"); }));
  EXPECT_EQ(svc->StateWord(), "starting");
  ASSERT_FALSE(svc->StopServer());
}

TEST(ServiceLifecycle, InvalidUtf8OutputIsRepairedBeforeJson) {
  ServiceHarness h;
  auto svc = h.Make();
  // The byte E9 followed by a space is not valid UTF-8. It comes from a real process here, which
  // covers the whole path from the server's output to the page's event.
  ASSERT_FALSE(svc->MountServer(h.Record("srv-a", {"--say", std::string("caf\xe9 ok")})));
  ASSERT_FALSE(svc->StartServer());
  ASSERT_TRUE(h.WaitFor([&] { return h.out.HasConsole("caf\xEF\xBF\xBD ok"); }));
  for (const Json& e : h.out.Events("console:line")) {
    EXPECT_TRUE(ValidUtf8(e["text"].get<std::string>()));
    EXPECT_NO_THROW((void)e.dump());
  }
  ASSERT_FALSE(svc->StopServer());
}

// ---------------------------------------------------------------------------
// Player polling.

TEST(ServicePlayers, StatusesReachTheSnapshotAndStopClearsThem) {
  ServiceHarness h;
  std::atomic<int> polls{0};
  ServiceOptions o = h.Options();
  // Replaces the network query, so no game server has to answer. The address shows that the poll
  // goes to the local machine and not to the public name.
  o.player_poll.ping = [&](const Context&, std::string_view addr) -> Result<slp::Status> {
    EXPECT_EQ(addr, "127.0.0.1:25565");
    ++polls;
    slp::Status s;
    s.online = 2;
    s.players = {"Steve", "Alex"};
    return s;
  };
  auto svc = h.Make(std::move(o));
  ASSERT_FALSE(svc->MountServer(h.Record("srv-a", {"--ready", "Done (1.0s)!"})));
  ASSERT_FALSE(svc->StartServer());
  ASSERT_TRUE(h.WaitFor([&] {
    auto s = svc->SubscribeServer();
    return s && s->player_count == 2;
  }));
  auto snap = *svc->SubscribeServer();
  ASSERT_EQ(snap.players.size(), 2u);
  // The colours are derived from the name as in the table of PlayerColours, and the ping is 0
  // because the status carries no figure per player.
  EXPECT_EQ(snap.players[0], (PlayerInfo{"Steve", 0, {"#ec4899", "#fce7f3"}}));
  EXPECT_EQ(snap.players[1], (PlayerInfo{"Alex", 0, {"#8b5cf6", "#ede9fe"}}));
  ASSERT_TRUE(h.WaitFor([&] { return h.out.HasCountReport("srv-a", 2); }));

  ASSERT_FALSE(svc->StopServer());
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "stopped"; }));
  // A count from the last poll must not outlive the server: back to -1 and no names, the same as
  // before the first start.
  snap = *svc->SubscribeServer();
  EXPECT_EQ(snap.player_count, -1);
  EXPECT_TRUE(snap.players.empty());
}

// ---------------------------------------------------------------------------
// Processor and memory use, the relay's state, the consent page.

TEST(ServiceUsage, TheRunningProcessIsMeasuredAndAStopClearsTheFigures) {
  ServiceHarness h;
  ServiceOptions o = h.Options();
  // A short interval, so that a measurement arrives within the test's wait.
  o.usage.every = 10ms;
  auto svc = h.Make(std::move(o));
  ASSERT_FALSE(svc->MountServer(h.Record("srv-a", {"--ready", "Done (1.0s)!"})));
  EXPECT_EQ(svc->SubscribeServer()->ram_used_bytes, 0u);
  ASSERT_FALSE(svc->StartServer());
  // The fake server's own resident memory, read from the system.
  ASSERT_TRUE(h.WaitFor([&] { return svc->SubscribeServer()->ram_used_bytes > 0; }));
  auto snap = *svc->SubscribeServer();
  // Shows that the system can measure this process at all. The two figures are not compared, since
  // memory use changes between the samples.
  const auto rss = platform::SampleProcessUsage(svc->CurrentRecord()->pid);
  ASSERT_TRUE(rss.ok()) << rss.error().message();
  EXPECT_GT(rss->resident_bytes, 0u);
  EXPECT_GE(snap.cpu_pct, 0);
  EXPECT_LE(snap.cpu_pct, 100);
  // The page got a snapshot with the figure.
  ASSERT_TRUE(h.WaitFor([&] {
    for (const auto& e : h.out.Events(kEventServerUpdate)) {
      // Snapshots of the stopped server also carry a number for memory, namely 0, so they are left
      // out. The type check comes first because not every event payload has to be an object.
      if (e.is_object() && e["ramUsedGb"].is_number() && e["state"] != "stopped") return true;
    }
    return false;
  }));

  ASSERT_FALSE(svc->StopServer());
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "stopped"; }));
  snap = *svc->SubscribeServer();
  EXPECT_EQ(snap.ram_used_bytes, 0u);
  EXPECT_EQ(snap.cpu_pct, 0);
}

TEST(ServiceRules, UsageFiguresInTheSnapshotJson) {
  struct Case {
    // Inputs on the left, expected JSON on the right. Percentages are rounded to whole numbers:
    // 1.5 of 4 GiB is 37.5 and gives 38. Gigabytes keep two decimals: a thirtieth gives 0.03, and
    // its share of 0.83 percent gives 1. Six of 4 GiB would be 150 and is held at 100. A cap of 0
    // gives a share of 0, so nothing is divided by it.
    double cpu;
    uint64_t bytes;
    double cap;
    nlohmann::ordered_json cpu_pct, ram_used, ram_pct;
  };
  constexpr uint64_t kGiB = 1ull << 30;
  const Case cases[] = {
      {0, 0, 4, 0, 0.0, 0},
      {12.4, kGiB + kGiB / 2, 4, 12, 1.5, 38},
      {0.4, kGiB / 30, 4, 0, 0.03, 1},     // 34 MiB: a small server still shows
      {99.6, 6 * kGiB, 4, 100, 6.0, 100},  // above the cap: the meter is full
      {3, kGiB, 0, 3, 1.0, 0},             // no cap: no share of it
  };
  for (const Case& c : cases) {
    ServerSnapshot s;
    s.cpu_pct = c.cpu;
    s.ram_used_bytes = c.bytes;
    s.ram_cap_gb = c.cap;
    const auto j = ToJson(s);
    EXPECT_EQ(j["cpuPct"], c.cpu_pct) << c.cpu;
    EXPECT_EQ(j["ramUsedGb"], c.ram_used) << c.bytes;
    EXPECT_EQ(j["ramPct"], c.ram_pct) << c.bytes << " of " << c.cap;
  }
}

TEST(ServiceSettings, RelayStateFollowsTheProbe) {
  ServiceHarness h;
  auto svc = h.Make();
  // Three states come from one optional callback: no probe is "off", a probe that answers false is
  // "waiting", and one that answers true is "running". The probe is asked on each GetSettings,
  // which is why changing the variable below is enough.
  EXPECT_EQ(svc->GetSettings().relay_state, "off");
  EXPECT_EQ(svc->GetSettings().relay_ping_ms, 0);
  bool running = false;
  svc->SetRelayProbe([&] { return running; });
  EXPECT_EQ(svc->GetSettings().relay_state, "waiting");
  running = true;
  EXPECT_EQ(svc->GetSettings().relay_state, "running");
  // Taking the probe away returns to "off" even though its last answer was true.
  svc->SetRelayProbe(nullptr);
  EXPECT_EQ(svc->GetSettings().relay_state, "off");
}

TEST(ServiceConsent, TheRecipesConsentPageOpensInTheBrowser) {
  ServiceHarness h;
  ServiceOptions o = h.Options();
  std::vector<std::string> opened;
  o.open_url = [&](std::string_view url) {
    opened.emplace_back(url);
    return Error();
  };
  auto svc = h.Make(std::move(o));
  // The page names a game and never an address. The service looks the address up in the game's
  // recipe, so an id without a recipe opens nothing and the count below stays at 1.
  EXPECT_FALSE(svc->OpenConsentPage("minecraft-paper"));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://aka.ms/MinecraftEULA"}));
  EXPECT_EQ(svc->OpenConsentPage("valheim").message(), "ui: unknown game \"valheim\"");
  EXPECT_EQ(opened.size(), 1u);
}

TEST(ServicePlayers, APollEndingAfterTheStopIsDiscarded) {
  ServiceHarness h;
  std::mutex mu;
  std::condition_variable_any cv;
  bool in_ping = false;
  ServiceOptions o = h.Options();
  o.player_poll.ping = [&](const Context& ctx, std::string_view) -> Result<slp::Status> {
    {
      std::lock_guard lock(mu);
      in_ping = true;
    }
    cv.notify_all();
    std::mutex m;
    std::condition_variable_any c;
    std::unique_lock l(m);
    // The predicate is always false, so the wait finishes only when the context ends. The poll
    // then returns a valid status after it was cancelled, which is the case under test.
    ctx.Wait(c, l, [] { return false; });
    slp::Status late;  // the answer arrives anyway, too late
    late.online = 5;
    late.players = {"Late"};
    return late;
  };
  auto svc = h.Make(std::move(o));
  ASSERT_FALSE(svc->MountServer(h.Record("srv-a", {"--ready", "Done (1.0s)!"})));
  ASSERT_FALSE(svc->StartServer());
  {
    // The stop has to come while a poll is in progress. Stopping earlier would mean that no late
    // answer exists and the test would pass without checking anything.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return in_ping; }));
  }
  ASSERT_FALSE(svc->StopServer());
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "stopped"; }));
  EXPECT_EQ(svc->SubscribeServer()->player_count, -1);
  // The late count must reach neither the snapshot nor the gateway.
  EXPECT_FALSE(h.out.HasCountReport("srv-a", 5));
}

// ---------------------------------------------------------------------------
// Console commands.

TEST(ServiceConsole, CommandsTable) {
  ServiceHarness h;
  auto svc = h.Make();
  ASSERT_FALSE(svc->MountServer(h.Record("srv-a", {"--ready", "Done (1.0s)!"})));

  // While stopped.
  EXPECT_FALSE(svc->SendCommand("say hi"));
  EXPECT_EQ(svc->SubscribeConsole().back().text, "Server is stopped. Start it first.");
  EXPECT_EQ(svc->SubscribeConsole().back().kind, console::Kind::kWarn);
  EXPECT_TRUE(svc->SendConsole("say hi", false).Is(agentctrl::kErrServerNotRunning));

  ASSERT_FALSE(svc->StartServer());
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "online"; }));

  // One table for both ways in. They differ in how they treat destructive commands: the page's
  // call refuses with a warning in the console, whatever the case or the namespace, while the
  // dashboard's call wants a confirmation. Confirmation does not lift the rule of one line per
  // command, as the row with a carriage return shows.
  struct Row {
    std::string name;
    bool dashboard;
    std::string command;
    bool confirmed;
    std::string want_err;   // "" = success
    std::string want_line;  // the last console line afterwards ("" = unchanged)
    std::string want_echo;  // a server output line that must follow ("" = none)
  };
  const std::vector<Row> rows{
      {"page trims", false, "  say hi  ", false, "", "> say hi", "hi"},
      {"page destructive", false, "STOP", false, "",
       "\"STOP\" is a destructive command. Use the Stop button instead.", ""},
      {"page slash namespace", false, "/minecraft:stop", false, "",
       "\"/minecraft:stop\" is a destructive command. Use the Stop button instead.", ""},
      {"page two lines", false, "say hi\nstop", false,
       "ui: a console command must be one line without control characters", "", ""},
      {"page empty", false, "   ", false, "", "", ""},
      {"dash unconfirmed", true, "op Alex", false, "agentctrl: destructive command requires confirmation", "",
       ""},
      {"dash two lines", true, "say a\rstop", true,
       "ui: a console command must be one line without control characters", "", ""},
      {"dash plain", true, "say there", false, "", "> say there", "there"},
      {"dash deop is fine", true, "say deop Alex", false, "", "> say deop Alex", "deop Alex"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The size before the call is also the index of the first line that the call adds. Looking
    // there and not at the end matters, because the server's own output may already have followed.
    const size_t before = svc->SubscribeConsole().size();
    Error e = row.dashboard ? svc->SendConsole(row.command, row.confirmed) : svc->SendCommand(row.command);
    EXPECT_EQ(e.message(), row.want_err);
    if (row.want_err == "agentctrl: destructive command requires confirmation") {
      EXPECT_TRUE(e.Is(agentctrl::kErrNeedsConfirmation));
    }
    auto lines = svc->SubscribeConsole();
    if (row.want_line.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_GT(lines.size(), before);
      EXPECT_EQ(lines[before].text, row.want_line);
    }
    // Waiting for the echo also keeps it out of the next row, where a late line would upset the
    // count.
    if (!row.want_echo.empty()) {
      EXPECT_TRUE(h.WaitFor([&] { return h.out.HasConsole(row.want_echo); }));
    }
  }
  // None of the refused commands reached the server; "STOP" or "/minecraft:stop" would have ended
  // it.
  EXPECT_EQ(svc->StateWord(), "online");

  // Confirmed from the dashboard, stop reaches the server, which ends.
  ASSERT_FALSE(svc->SendConsole("stop", true));
  // The server ends by its own command and not through StopServer, so the supervisor may treat the
  // exit as a crash. The stop that follows cancels a restart that may be pending.
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "crashed" || svc->StateWord() == "stopped"; }));
  (void)svc->StopServer();
}

// ---------------------------------------------------------------------------
// The operation gate.

TEST(ServiceGate, OneOperationAtATime) {
  ServiceHarness h;
  auto svc = h.Make();
  // A successful attempt returns a lease, and the gate stays closed for as long as that lease is
  // held. A second attempt fails at once and does not wait.
  auto backup = svc->TryBeginOperation("backup");
  ASSERT_TRUE(backup.ok());
  auto restore = svc->TryBeginOperation("restore");
  ASSERT_FALSE(restore.ok());
  // The text names the operation that holds the gate, not the one that was refused.
  EXPECT_EQ(restore.error().message(), "ui: server busy: backup in progress");
  EXPECT_TRUE(restore.error().Is(kErrServerBusy));
  backup->Release();
  auto install = svc->TryBeginOperation("install");
  ASSERT_TRUE(install.ok());
  auto again = svc->TryBeginOperation("install");
  ASSERT_FALSE(again.ok());
  // An install that meets another install gets a sentence of its own in place of the general busy
  // text.
  EXPECT_EQ(again.error().message(), "ui: an install is already in progress");
  {
    // Moving hands the hold to the new lease, which gives it back when the scope ends. The last
    // check passes only if the emptied original no longer keeps the gate closed.
    OperationLease moved = std::move(*install);
    EXPECT_TRUE(moved.Held());
  }
  EXPECT_TRUE(svc->TryBeginOperation("backup").ok());
}

}  // namespace
}  // namespace hv::ui
