// A native server outlives the agent that started it and is adopted by the
// next one: the agent is a process of its own (standin_agent_test_main.cc)
// that starts the server through the standard launcher, records its
// identity and exits without stopping it, or is killed.
// The server, a stand-in that keeps SIGPIPE as it inherited it (as native
// servers do), prints every 100 ms into a console nobody reads any more.
// A server started through a script that execs it is adopted as well.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "supervisor/supervisor.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/supervisor_testkit.h"
#include "support/temp_dir.h"

namespace hv::supervisor {
namespace {

using namespace std::chrono_literals;
using namespace testkit;
using enum State;
namespace fs = std::filesystem;

Identity ReadIdentity(const fs::path& file) {
  std::ifstream in(file);
  Identity id;
  long long ticks = 0;
  in >> id.pid >> ticks;
  in.ignore();
  std::getline(in, id.exe);
  id.created_at = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks));
  return id;
}

// A server left running, ended when the test is done with it.
struct KilledAtEnd {
  std::int64_t pid;
  ~KilledAtEnd() { KillProcess(pid); }
};

// The next agent adopts the recorded server as online and stops it.
void AdoptAndStop(const fs::path& dir, const Identity& recorded) {
  platform::KeepBootTimeIn(dir / "data");
  ManualTime time;
  Supervisor::Options o;
  o.launcher = std::make_shared<ExecLauncher>();
  o.clock = time.Clock();
  o.scheduler = time.Scheduler();
  Supervisor sup(std::move(o));
  Spec spec = FakeSpec("srv", {}, {KillStep()});
  ASSERT_TRUE(sup.Add(spec).ok());
  auto adoption = sup.Adopt("srv", recorded, kOnline);
  ASSERT_TRUE(adoption.ok()) << adoption.error().message();
  Event ev = NextEvent(sup);
  EXPECT_EQ(ev.detail,
            "adopted running process " + std::to_string(recorded.pid) + " (survived agent restart)");
  ASSERT_TRUE(adoption->adopted);
  EXPECT_EQ(ev.state, kOnline);

  ASSERT_FALSE(sup.Stop(Context(), "srv"));
  EXPECT_EQ(NextEvent(sup).state, kStopping);
  EXPECT_EQ(NextEvent(sup).state, kStopped);
}

TEST(AgentExit, NativeServerSurvivesTheAgentAndIsAdopted) {
  testing::TempDir dir;
  testing::RunResult agent = testing::Run({HV_STANDIN_AGENT, dir.Path().string()});
  ASSERT_EQ(agent.status, 0) << agent.out << agent.err;
  const Identity recorded = ReadIdentity(dir.Path() / "identity");
  ASSERT_GT(recorded.pid, 0);
  const KilledAtEnd cleanup{recorded.pid};

  // The server printed into its closed console, and lived on.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(dir.Path() / "note") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(dir.Path() / "note")) << "the server did not survive a write to its closed console";

  AdoptAndStop(dir.Path(), recorded);
}

// The agent killed outright (TerminateProcess, SIGKILL) while its server runs:
// the server lives on and the next agent adopts it.
TEST(AgentKilled, ServerSurvivesAKilledAgentAndIsAdopted) {
  testing::TempDir dir;
  platform::LaunchOptions o;
  o.exe = HV_STANDIN_AGENT;
  o.args = {dir.Path().string(), "stay"};
  auto agent = platform::Child::Start(o);
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(dir.Path() / "identity"); }));
  const Identity recorded = ReadIdentity(dir.Path() / "identity");
  ASSERT_GT(recorded.pid, 0);
  const KilledAtEnd cleanup{recorded.pid};
  ASSERT_FALSE((*agent)->Kill());
  Error end;
  ASSERT_TRUE((*agent)->Wait(std::stop_token(), &end));
  ASSERT_TRUE(platform::QueryProcessIdentity(recorded.pid).ok()) << "the server went with its agent";
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(dir.Path() / "note"); }))
      << "the server did not survive a write to its closed console";
  AdoptAndStop(dir.Path(), recorded);
}

#if !defined(_WIN32)
// exec and /bin/sh are POSIX's.
TEST(Adoption, ServerStartedThroughAScriptThatExecsItIsAdopted) {
  // The state the agent saves once the server is online carries the image
  // the process runs then, not the script it was started as.
  ManualTime time;
  Console console;
  Supervisor::Options o;
  o.launcher = std::make_shared<ExecLauncher>();
  o.clock = time.Clock();
  o.scheduler = time.Scheduler();
  auto first = std::make_unique<Supervisor>(std::move(o));
  Spec spec = FakeSpec("srv", {"-c", "exec \"$0\" --ready 'Done (0.1s)!'", FakeServerPath()}, {KillStep()});
  spec.exe = "/bin/sh";
  spec.console_writer = console.Writer();
  ASSERT_TRUE(first->Add(spec).ok());
  ASSERT_FALSE(first->Start(Context(), "srv"));
  ASSERT_EQ(NextEvent(*first).state, kStarting);
  ASSERT_TRUE(console.WaitLine("Done (0.1s)!"));
  first->MarkOnline("srv", "ready pattern matched");
  Event online = NextEvent(*first);
  ASSERT_EQ(online.state, kOnline);
  ASSERT_TRUE(online.identity.has_value());
  const Identity recorded = *online.identity;
  const KilledAtEnd cleanup{recorded.pid};
  EXPECT_EQ(recorded.exe, fs::canonical(FakeServerPath()).string());
  first.reset();  // the agent goes; the server stays

  Supervisor::Options next;
  next.launcher = std::make_shared<ExecLauncher>();
  next.clock = time.Clock();
  next.scheduler = time.Scheduler();
  Supervisor sup(std::move(next));
  ASSERT_TRUE(sup.Add(spec).ok());
  auto adoption = sup.Adopt("srv", recorded, kOnline);
  ASSERT_TRUE(adoption.ok()) << adoption.error().message();
  EXPECT_TRUE(adoption->adopted);
  Event ev = NextEvent(sup);
  EXPECT_EQ(ev.state, kOnline);
  EXPECT_EQ(ev.detail,
            "adopted running process " + std::to_string(recorded.pid) + " (survived agent restart)");
  ASSERT_FALSE(sup.Stop(Context(), "srv"));
  EXPECT_EQ(NextEvent(sup).state, kStopping);
  EXPECT_EQ(NextEvent(sup).state, kStopped);
}

#endif

}  // namespace
}  // namespace hv::supervisor
