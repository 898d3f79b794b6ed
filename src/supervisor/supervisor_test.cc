/*
 * Drives a Supervisor through its server states with real child processes and a clock moved by
 * hand. A test registers a spec, calls Start, Stop, StopAsCrash or MarkOnline, and reads the
 * resulting state changes in order from the event queue. Stop timeouts and restart delays run on
 * the manual scheduler, so they pass only when a test advances the clock, while the fake server
 * itself runs in real time. A test must therefore wait until a timer is registered before it
 * advances, and read an event before it moves the clock on. One test at the end uses the default
 * clock and timer instead.
 */
#include "supervisor/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "support/supervisor_testkit.h"
#include "support/temp_dir.h"

namespace hv::supervisor {
namespace {

using namespace std::chrono_literals;
using namespace testkit;
using enum State;

// Gives every test a fresh supervisor wired to the manual clock and scheduler and to a launcher
// that remembers what it started. The launcher is shared with the supervisor, so tests can reach
// the processes behind its back.
class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    Supervisor::Options o;
    o.launcher = launcher_;
    o.clock = time_.Clock();
    o.scheduler = time_.Scheduler();
    sup_ = std::make_unique<Supervisor>(std::move(o));
  }
  ~SupervisorTest() override {
    // Destroying a supervisor leaves its running processes alone, so the launcher has to kill them
    // or the fake servers would outlive the test.
    launcher_->KillAll();
    // Members are destroyed in reverse order of declaration, so console_ would go before sup_. The
    // reset ends the supervisor, whose specs hold a writer made from console_, while the console
    // still exists.
    sup_.reset();
  }

  void Add(Spec spec) {
    spec.console_writer = console_.Writer();
    // A failed ASSERT here returns only from this helper; the calling test runs on.
    ASSERT_TRUE(sup_->Add(std::move(spec)).ok());
  }

  // Expects the next event to be `state` with exactly `detail`.
  void ExpectEvent(State state, std::string_view detail) {
    Event ev = NextEvent(*sup_);
    EXPECT_EQ(ev.state, state);
    EXPECT_EQ(ev.detail, detail);
    // The timestamp is compared with the clock as it stands now, so the event must be read before
    // the clock is advanced past the change that caused it.
    EXPECT_EQ(ev.at, time_.Now());
  }

  void ExpectNoEvent() {
    // TryPop does not wait: this only shows that nothing is queued at this moment. The streamed
    // text reads *ev only when the check fails, which is when ev holds a value.
    auto ev = sup_->Events().TryPop();
    EXPECT_FALSE(ev.has_value()) << "unexpected event " << StateWord(ev->state) << " " << ev->detail;
  }

  // Makes the latest process exit with `code`, as if it crashed, and answers
  // the event that follows. For a "crashed" event it also waits until the
  // restart has been handed to the scheduler (that happens just after the
  // event), so that moving the clock afterwards is well defined.
  Event CrashLatest(int code) {
    // Taken before the process is told to exit, because the restart may be scheduled at any moment
    // after that; a count read later could already include it and the wait below would ask for one
    // timer too many.
    std::size_t scheduled = time_.Scheduled();
    std::shared_ptr<Process> proc = launcher_->Last();
    if (proc == nullptr) {
      ADD_FAILURE() << "nothing was launched";
      return Event{};
    }
    // "exit N" is a command of the fake server. The supervisor has not asked for this end, so it
    // sees a crash.
    EXPECT_FALSE(proc->WriteStdin(Context(), "exit " + std::to_string(code)));
    Event ev = NextEvent(*sup_);
    // A crash-looping server gets no restart, so waiting for a timer in that case would fail.
    if (ev.state == kCrashed) {
      EXPECT_TRUE(time_.WaitScheduled(scheduled + 1));
    }
    return ev;
  }
  void ExpectCrash(int code, State state, std::string_view detail) {
    Event ev = CrashLatest(code);
    EXPECT_EQ(ev.state, state);
    EXPECT_EQ(ev.detail, detail);
    EXPECT_EQ(ev.at, time_.Now());
  }

  ManualTime time_;
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
  std::unique_ptr<Supervisor> sup_;
  Console console_;
};

TEST(StateWords, EachStateHasItsWordAndBack) {
  const std::pair<State, std::string_view> cases[] = {
      {kStopped, "stopped"},       {kStarting, "starting"}, {kOnline, "online"},
      {kStopping, "stopping"},     {kCrashed, "crashed"},   {kCrashLooping, "crashlooping"},
      {kInstalling, "installing"},
  };
  for (const auto& [state, word] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(StateWord(state), word);
    EXPECT_EQ(ParseState(word), state);
  }
  // Near misses: matching is exact, so a capital letter, a trailing space or an added underscore
  // yields no state instead of the closest one.
  for (std::string_view other : {"", "Online", "online ", "crash_looping", "unknown"}) {
    EXPECT_EQ(ParseState(other), std::nullopt) << other;
  }
}

TEST(StopKindWords, EachKindHasItsWordAndBack) {
  EXPECT_EQ(StopKindWord(StopKind::kStdin), "stdin");
  EXPECT_EQ(StopKindWord(StopKind::kKill), "kill");
  EXPECT_EQ(ParseStopKind("stdin"), StopKind::kStdin);
  EXPECT_EQ(ParseStopKind("kill"), StopKind::kKill);
  for (std::string_view other : {"", "Kill", "signal", "rcon"}) {
    EXPECT_EQ(ParseStopKind(other), std::nullopt) << other;
  }
}

// A fake server that runs until told otherwise and obeys "stop" at once.
Spec Obedient(std::string id = "s1") {
  // The 20 ms are spent by the child process in real time, unaffected by the manual clock. As long
  // as a test does not advance 15 s during the stop, the kill rung is not reached.
  return FakeSpec(std::move(id), {"--ready", "Done (0.1s)!", "--stop-delay-ms", "20"},
                  {StdinStep("stop", 15s), KillStep()});
}

TEST_F(SupervisorTest, AddRegistersStoppedServerWithoutEvent) {
  auto server = sup_->Add(Obedient());
  ASSERT_TRUE(server.ok());
  EXPECT_EQ((*server)->State(), kStopped);
  EXPECT_EQ((*server)->spec().server_id, "s1");
  EXPECT_EQ(sup_->State("s1"), kStopped);
  ExpectNoEvent();

  // An id can be registered once; the second Add reports an error rather than replacing the first
  // server.
  auto again = sup_->Add(Obedient());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "supervisor: server s1 already registered");
}

TEST_F(SupervisorTest, UnknownServer) {
  EXPECT_EQ(sup_->Start(Context(), "nope").message(), "supervisor: unknown server nope");
  EXPECT_EQ(sup_->Stop(Context(), "nope").message(), "supervisor: unknown server nope");
  // MarkOnline gives no error to check, so the missing event and the still unknown state are what
  // show that it had no effect.
  sup_->MarkOnline("nope", "ready");
  EXPECT_EQ(sup_->State("nope"), std::nullopt);
  ExpectNoEvent();
}

TEST_F(SupervisorTest, StartOnlineStopAndStartAgain) {
  Add(Obedient());
  // An Error tests true when it holds an error, so ASSERT_FALSE on a call means that it succeeded.
  ASSERT_FALSE(sup_->Start(Context(), "s1"));
  Event started = NextEvent(*sup_);
  EXPECT_EQ(started.server_id, "s1");
  EXPECT_EQ(started.state, kStarting);
  EXPECT_EQ(started.detail, "process spawned");
  EXPECT_EQ(started.at, kT0);
  EXPECT_TRUE(started.tail_log_lines.empty());
  // The identity of the started process travels in its events.
  ASSERT_TRUE(started.identity.has_value());
  EXPECT_GT(started.identity->pid, 0);
  EXPECT_EQ(started.identity->exe, std::filesystem::canonical(FakeServerPath()).string());
  // Asks the system afresh by pid. The creation time must agree as well, since a pid alone can be
  // reused by another process.
  auto fresh = platform::QueryProcessIdentity(started.identity->pid);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->created_at, started.identity->created_at);

  ASSERT_TRUE(console_.WaitLine("Done (0.1s)!"));
  // Moves the clock off kT0, so the timestamp check in ExpectEvent tells the time of going online
  // from the time of the start.
  time_.Advance(3s);
  sup_->MarkOnline("s1", "ready pattern matched");
  ExpectEvent(kOnline, "ready pattern matched");

  // Starting what runs does nothing; so does marking it online again.
  ASSERT_FALSE(sup_->Start(Context(), "s1"));
  sup_->MarkOnline("s1", "again");
  ExpectNoEvent();
  EXPECT_EQ(launcher_->Count(), 1u);

  ASSERT_FALSE(sup_->Stop(Context(), "s1"));
  ExpectEvent(kStopping, "stop requested");
  Event stopped = NextEvent(*sup_);
  EXPECT_EQ(stopped.state, kStopped);
  EXPECT_EQ(stopped.detail, "stopped by request");
  // The stopped event still names the process that ended, although that process is gone by now.
  ASSERT_TRUE(stopped.identity.has_value());
  EXPECT_EQ(stopped.identity->pid, started.identity->pid);
  EXPECT_TRUE(console_.WaitLine("stopping server"));
  EXPECT_FALSE(launcher_->Last()->Err()) << "the obeying process must not be killed";

  // Stopping what is stopped does nothing; marking it online neither.
  ASSERT_FALSE(sup_->Stop(Context(), "s1"));
  sup_->MarkOnline("s1", "late");
  ExpectNoEvent();
  EXPECT_EQ(sup_->State("s1"), kStopped);

  ASSERT_FALSE(sup_->Start(Context(), "s1"));
  ExpectEvent(kStarting, "process spawned");
  EXPECT_EQ(launcher_->Count(), 2u);
}

TEST_F(SupervisorTest, StopFromStartingAndOnline) {
  for (bool online : {false, true}) {
    SCOPED_TRACE(online ? "online" : "starting");
    // Both rounds share one supervisor, which refuses a repeated id, so the second round needs its
    // own.
    std::string id = online ? "on" : "st";
    Add(Obedient(id));
    ASSERT_FALSE(sup_->Start(Context(), id));
    ExpectEvent(kStarting, "process spawned");
    if (online) {
      sup_->MarkOnline(id, "up");
      ExpectEvent(kOnline, "up");
    }
    ASSERT_FALSE(sup_->Stop(Context(), id));
    ExpectEvent(kStopping, "stop requested");
    ExpectEvent(kStopped, "stopped by request");
  }
}

TEST_F(SupervisorTest, StopOfServerNeverStartedDoesNothing) {
  Add(Obedient());
  ASSERT_FALSE(sup_->Stop(Context(), "s1"));
  ExpectNoEvent();
  EXPECT_EQ(sup_->State("s1"), kStopped);
}

// Any end that nobody requested is a crash, a clean exit with status 0 included; its detail shows
// "<nil>" in place of an exit status. A fresh id per case starts the crash count anew, so each
// case expects the first delay of 5s.
TEST_F(SupervisorTest, ProcessEndingUnaskedIsACrash) {
  struct Case {
    const char* name;
    bool online;
    int code;
    const char* detail;
  };
  const Case cases[] = {
      {"status 0 while starting", false, 0, "crashed (<nil>), restarting in 5s"},
      {"status 3 while starting", false, 3, "crashed (exit status 3), restarting in 5s"},
      {"status 1 while online", true, 1, "crashed (exit status 1), restarting in 5s"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "c" + std::to_string(n++);
    Add(FakeSpec(id, {}));
    ASSERT_FALSE(sup_->Start(Context(), id));
    ExpectEvent(kStarting, "process spawned");
    if (c.online) {
      sup_->MarkOnline(id, "up");
      ExpectEvent(kOnline, "up");
    }
    std::size_t timers = time_.Pending();
    Event crashed = CrashLatest(c.code);
    EXPECT_EQ(crashed.state, kCrashed);
    EXPECT_EQ(crashed.detail, c.detail);
    EXPECT_TRUE(crashed.identity.has_value());
    EXPECT_EQ(time_.Pending(), timers + 1);

    // The restart waits its delay on the supervisor's scheduler.
    time_.Advance(4999ms);
    ExpectNoEvent();
    time_.Advance(1ms);
    ExpectEvent(kStarting, "process spawned");
    // This crash comes from a direct kill and not through CrashLatest, so the wait for its
    // scheduled restart is repeated by hand. Without it, the Stop below could run before the
    // restart was registered.
    std::size_t scheduled = time_.Scheduled();
    (void)launcher_->Last()->Kill();
    EXPECT_EQ(NextEvent(*sup_).state, kCrashed);
    ASSERT_TRUE(time_.WaitScheduled(scheduled + 1));
    ASSERT_FALSE(sup_->Stop(Context(), id));  // settle before the next case
    // A crashed server has no process to walk the ladder for, so it goes straight to stopped
    // without a stopping event.
    ExpectEvent(kStopped, "stopped by request");
  }
}

TEST_F(SupervisorTest, CrashLoopAfterFiveCrashesInTenMinutes) {
  Add(FakeSpec("s1", {}));
  ASSERT_FALSE(sup_->Start(Context(), "s1"));
  ExpectEvent(kStarting, "process spawned");

  struct Crash {
    std::chrono::seconds at;
    const char* detail;
  };
  // The times leave room for each restart: the fourth crash at 240s waits 5m and restarts at 540s,
  // before the fifth at 570s. The first and fifth crash lie 570s apart, within the 600s window, so
  // the fifth gives up instead of scheduling another restart.
  const Crash crashes[] = {
      {0s, "crashed (exit status 1), restarting in 5s"},
      {60s, "crashed (exit status 1), restarting in 15s"},
      {120s, "crashed (exit status 1), restarting in 1m0s"},
      {240s, "crashed (exit status 1), restarting in 5m0s"},
      {570s, "5 crashes in 10m0s, giving up (crashed (exit status 1))"},
  };
  for (std::size_t i = 0; i < std::size(crashes); ++i) {
    SCOPED_TRACE(crashes[i].detail);
    time_.AdvanceTo(kT0 + crashes[i].at);
    if (i > 0) {
      EXPECT_EQ(NextEvent(*sup_).state, kStarting) << "the scheduled restart ran";
    }
    Event ev = CrashLatest(1);
    EXPECT_EQ(ev.state, i + 1 < std::size(crashes) ? kCrashed : kCrashLooping);
    EXPECT_EQ(ev.detail, crashes[i].detail);
  }
  // Nothing is left on the scheduler, so even an hour later no sixth launch can come from a timer.
  EXPECT_EQ(time_.Pending(), 0u) << "a crash-looping server is not restarted";
  time_.Advance(1h);
  ExpectNoEvent();
  EXPECT_EQ(sup_->State("s1"), kCrashLooping);
  EXPECT_EQ(launcher_->Count(), 5u);
}

TEST_F(SupervisorTest, CrashesElevenMinutesApartNeverLoop) {
  Add(FakeSpec("s1", {}));
  ASSERT_FALSE(sup_->Start(Context(), "s1"));
  ExpectEvent(kStarting, "process spawned");
  // At 660s apart, no two crashes fall into one 600s window, so the loop limit is not met. The
  // delay follows a separate count that the passing time does not reset: it climbs over four
  // crashes and then stays at 5m.
  const char* delays[] = {"5s", "15s", "1m0s", "5m0s", "5m0s", "5m0s", "5m0s"};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    SCOPED_TRACE(i);
    time_.AdvanceTo(kT0 + 11min * i);
    if (i > 0) {
      EXPECT_EQ(NextEvent(*sup_).state, kStarting);
    }
    ExpectCrash(2, kCrashed, std::string("crashed (exit status 2), restarting in ") + delays[i]);
  }
}

// Only a completed requested stop puts the delay back to 5s. The second crash waits 15s although
// the server had gone online in between.
TEST_F(SupervisorTest, RequestedStopResetsTheRestartDelay) {
  Add(Obedient());
  ASSERT_FALSE(sup_->Start(Context(), "s1"));
  ExpectEvent(kStarting, "process spawned");
  ExpectCrash(1, kCrashed, "crashed (exit status 1), restarting in 5s");
  time_.Advance(5s);
  ExpectEvent(kStarting, "process spawned");
  sup_->MarkOnline("s1", "up");  // going online does not reset the count
  ExpectEvent(kOnline, "up");
  ExpectCrash(1, kCrashed, "crashed (exit status 1), restarting in 15s");
  time_.Advance(15s);
  ExpectEvent(kStarting, "process spawned");

  ASSERT_FALSE(sup_->Stop(Context(), "s1"));
  ExpectEvent(kStopping, "stop requested");
  ExpectEvent(kStopped, "stopped by request");
  ASSERT_FALSE(sup_->Start(Context(), "s1"));
  ExpectEvent(kStarting, "process spawned");
  ExpectCrash(1, kCrashed, "crashed (exit status 1), restarting in 5s");
}

// A server that runs but no longer serves is stopped through its ladder, and
// its end counts as a crash: the crash policy decides the restart with the
// count and delay of a crash.
TEST_F(SupervisorTest, StopAsCrashWalksTheLadderAndCountsACrash) {
  Add(FakeSpec("h1", {"--ignore-stop"}, {StdinStep("stop", 15s), KillStep()}));
  ASSERT_FALSE(sup_->Start(Context(), "h1"));
  ExpectEvent(kStarting, "process spawned");
  sup_->MarkOnline("h1", "up");
  ExpectEvent(kOnline, "up");
  // An ordinary crash first, so that the later StopAsCrash is the second crash and its delay of
  // 15s can be told from a first one.
  ExpectCrash(1, kCrashed, "crashed (exit status 1), restarting in 5s");
  time_.Advance(5s);
  ExpectEvent(kStarting, "process spawned");
  auto proc = launcher_->Last();

  std::size_t timers = time_.Pending();
  std::size_t scheduled = time_.Scheduled();
  // Runs on its own thread because the call returns only after the ladder has ended the process,
  // and this thread must move the clock for that to happen.
  auto stop = std::async(std::launch::async,
                         [&] { return sup_->StopAsCrash(Context(), "h1", "not answering for 1m30s"); });
  ExpectEvent(kStopping, "not answering for 1m30s");
  // The rung's timer must be registered before the clock moves. If the clock were advanced first,
  // the timer would be due 15 s after the new time and the stop would hang.
  ASSERT_TRUE(time_.WaitPending(timers + 1));
  ASSERT_TRUE(console_.WaitLine("ignoring stop"));
  time_.Advance(15s);
  EXPECT_FALSE(stop.get());
  // The second crash since the last requested stop: the second delay.
  ExpectEvent(kCrashed, "not answering for 1m30s, restarting in 15s");
  EXPECT_EQ(proc->Err().message(), kKilledEnd);
  // Two timers were added since the count was taken: the stdin rung's timeout and then the
  // restart.
  ASSERT_TRUE(time_.WaitScheduled(scheduled + 2));
  time_.Advance(15s);
  ExpectEvent(kStarting, "process spawned");

  // Not while it is not running, and a stop during one keeps the server down.
  timers = time_.Pending();
  auto stopped = std::async(std::launch::async, [&] { return sup_->Stop(Context(), "h1"); });
  ExpectEvent(kStopping, "stop requested");
  ASSERT_TRUE(time_.WaitPending(timers + 1));
  time_.Advance(15s);
  EXPECT_FALSE(stopped.get());
  ExpectEvent(kStopped, "stopped by request");
  // On a stopped server this succeeds without doing anything: no crash is counted and no event is
  // sent.
  EXPECT_FALSE(sup_->StopAsCrash(Context(), "h1", "hung"));
  ExpectNoEvent();

  ASSERT_FALSE(sup_->Start(Context(), "h1"));
  ExpectEvent(kStarting, "process spawned");
  timers = time_.Pending();
  auto hung = std::async(std::launch::async, [&] { return sup_->StopAsCrash(Context(), "h1", "hung"); });
  ExpectEvent(kStopping, "hung");
  ASSERT_TRUE(time_.WaitPending(timers + 1));
  // This Stop is called by the thread that moves the clock, so it has to return while the process
  // still runs. It does not start a second walk; it changes how the running one ends, from crashed
  // with a restart to stopped, and sends no event of its own.
  EXPECT_FALSE(sup_->Stop(Context(), "h1"));
  time_.Advance(15s);
  EXPECT_FALSE(hung.get());
  ExpectEvent(kStopped, "stopped by request");
  ExpectNoEvent();
}

// Each case walks one ladder. Where advance is 0s the clock stands still, so the process must end
// by obeying or be killed without any waiting. Killed is recognised by the process's own end,
// since the server's final event is the same in both cases.
TEST_F(SupervisorTest, StopLadder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<StopStep> ladder;
    std::chrono::seconds advance;  // time after which the kill is due
    bool killed;
    const char* console;  // a line the process printed on the way
  };
  const Case cases[] = {
      {"obeys within the timeout",
       {"--stop-delay-ms", "30"},
       {StdinStep("stop", 15s), KillStep()},
       0s,
       false,
       "stopping server"},
      {"ignores the command",
       {"--ignore-stop"},
       {StdinStep("stop", 15s), KillStep()},
       15s,
       true,
       "ignoring stop"},
      {"no kill rung still ends in a kill", {"--ignore-stop"}, {StdinStep("stop", 0s)}, 0s, true, nullptr},
      {"unknown kinds are skipped",
       {"--stop-command", "end", "--stop-delay-ms", "0"},
       {StopStep{std::nullopt, "stop", 30s}, StdinStep("end", 10s)},
       0s,
       false,
       "stopping server"},
      {"empty ladder kills at once", {}, {}, 0s, true, nullptr},
      {"kill rung ends the walk",
       {"--stop-delay-ms", "0"},
       {KillStep(), StdinStep("stop", 10s)},
       0s,
       true,
       nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "l" + std::to_string(n++);
    Add(FakeSpec(id, c.args, c.ladder));
    ASSERT_FALSE(sup_->Start(Context(), id));
    ExpectEvent(kStarting, "process spawned");
    auto proc = launcher_->Last();
    std::size_t timers_before = time_.Pending();

    auto stop = std::async(std::launch::async, [&] { return sup_->Stop(Context(), id); });
    ExpectEvent(kStopping, "stop requested");
    if (c.advance > 0s) {
      ASSERT_TRUE(time_.WaitPending(timers_before + 1));
      ASSERT_TRUE(c.console == nullptr || console_.WaitLine(c.console));
      // For a timeout of 15s this advances 14.999s and checks that the process still lives; the
      // last millisecond then makes the kill due.
      time_.Advance(c.advance - 1ms);
      EXPECT_FALSE(proc->Done().Fired()) << "killed before its timeout";
      time_.Advance(1ms);
    }
    EXPECT_FALSE(stop.get());
    ExpectEvent(kStopped, "stopped by request");
    // A process that obeyed ended with status 0 and has no error, hence the empty message.
    EXPECT_EQ(proc->Err().message(), c.killed ? kKilledEnd : "");
    if (c.console != nullptr) {
      EXPECT_TRUE(console_.WaitLine(c.console));
    }
  }
}

// A process that stopped reading its input cannot hold the ladder up: the
// command's write ends with the rung's timeout, and the kill follows.
TEST_F(SupervisorTest, StdinRungWriteEndsWithTheRungTimeout) {
  Spec spec;
  spec.server_id = "deaf";
  spec.exe = FakeServerPath();
  spec.args = {"--deaf"};  // never reads its input
  // One mebibyte, so that the command cannot simply disappear into the buffer of an input that
  // nobody reads.
  spec.stop = {StdinStep(std::string(1 << 20, 'x'), 15s), KillStep()};
  Add(spec);
  ASSERT_FALSE(sup_->Start(Context(), "deaf"));
  ExpectEvent(kStarting, "process spawned");
  auto stop = std::async(std::launch::async, [&] { return sup_->Stop(Context(), "deaf"); });
  const bool timed = time_.WaitPending(1);
  if (timed) time_.Advance(15s);
  // These 20 s are real time, a limit on how long a hanging write can hold up the test. The
  // results are only asserted after KillAll, because the destructor of a future from std::async
  // waits for its task, and leaving early would block there.
  const bool returned = stop.wait_for(20s) == std::future_status::ready;
  if (!returned) launcher_->KillAll();  // lets the write fail, so the test ends
  ASSERT_TRUE(timed) << "the rung's time limit was not running during the write";
  ASSERT_TRUE(returned) << "the write held the ladder up";
  EXPECT_FALSE(stop.get());
  // Only the state is compared: the event was stamped before the 15 s advance, so the time check
  // in ExpectEvent would fail.
  EXPECT_EQ(NextEvent(*sup_).state, kStopping);
  ExpectEvent(kStopped, "stopped by request");
}

TEST_F(SupervisorTest, CancelledStopKillsAndAnswersTheTokenError) {
  Add(FakeSpec("s1", {"--ignore-stop"}, {StdinStep("stop", 15s), KillStep()}));
  ASSERT_FALSE(sup_->Start(Context(), "s1"));
  ExpectEvent(kStarting, "process spawned");
  auto [ctx, cancel] = Context().WithCancel();
  auto stop = std::async(std::launch::async, [&, c = ctx] { return sup_->Stop(c, "s1"); });
  // Waits until the stop is inside its first rung, so the cancellation interrupts the wait. The
  // clock is not advanced, so the kill can only come from the cancelled token.
  ASSERT_TRUE(time_.WaitPending(1));
  cancel();
  Error err = stop.get();
  // The caller learns that its token was cancelled, yet the server still ends up stopped, as the
  // events below show.
  EXPECT_TRUE(err.Is(kErrCanceled)) << err.message();
  ExpectEvent(kStopping, "stop requested");
  ExpectEvent(kStopped, "stopped by request");
  EXPECT_EQ(launcher_->Last()->Err().message(), kKilledEnd);
}

// A Start while the old process is still being stopped runs a new process at
// once; the old process's end belongs to nobody and must not count as a
// crash of the new one.
TEST_F(SupervisorTest, StartWhileStoppingIgnoresTheOldProcessEnd) {
  Add(FakeSpec("s1", {"--ignore-stop"}, {StdinStep("stop", 15s), KillStep()}));
  ASSERT_FALSE(sup_->Start(Context(), "s1"));
  ExpectEvent(kStarting, "process spawned");
  auto old_proc = launcher_->Last();

  auto stop = std::async(std::launch::async, [&] { return sup_->Stop(Context(), "s1"); });
  ASSERT_TRUE(time_.WaitPending(1));
  ExpectEvent(kStopping, "stop requested");
  ASSERT_FALSE(sup_->Start(Context(), "s1"));
  ExpectEvent(kStarting, "process spawned");
  auto new_proc = launcher_->Last();
  ASSERT_NE(old_proc, new_proc);

  time_.Advance(15s);  // the ladder kills the old process
  EXPECT_FALSE(stop.get());
  // Waits for the old process itself, since its end produces no event that could be waited for.
  old_proc->Done().Wait();
  EXPECT_EQ(old_proc->Err().message(), kKilledEnd);

  // The new process runs on; stopping it is an ordinary stop.
  auto stop2 = std::async(std::launch::async, [&] { return sup_->Stop(Context(), "s1"); });
  // That stopping comes next also proves that the old process's end queued neither a stopped nor a
  // crashed event.
  ExpectEvent(kStopping, "stop requested");
  // The first rung's timer fired with the advance above, so the one counted here belongs to the
  // second stop.
  ASSERT_TRUE(time_.WaitPending(1));
  time_.Advance(15s);
  EXPECT_FALSE(stop2.get());
  ExpectEvent(kStopped, "stopped by request");
  ExpectNoEvent();
  EXPECT_EQ(time_.Pending(), 0u) << "no restart may come from the old process";
  EXPECT_EQ(sup_->State("s1"), kStopped);
}

// A stop of a server that crashed means "stay down": the pending restart is
// cancelled and the server settles on "stopped".
TEST_F(SupervisorTest, StopOfCrashedServerCancelsTheRestart) {
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "crashlooping" : "crashed");
    std::string id = loop ? "loop" : "crash";
    Add(FakeSpec(id, {}));
    ASSERT_FALSE(sup_->Start(Context(), id));
    ExpectEvent(kStarting, "process spawned");
    for (int i = 0; i < (loop ? 5 : 1); ++i) {
      if (i > 0) {
        // The delays of 5s, 15s, 1m and 5m add up to 380s, so five crashes fit into the ten-minute
        // window and the fifth is a crash loop.
        time_.Advance(kRestartDelays[i - 1]);
        ExpectEvent(kStarting, "process spawned");
      }
      EXPECT_EQ(CrashLatest(1).state, i < 4 ? kCrashed : kCrashLooping);
    }
    std::size_t launched = launcher_->Count();

    ASSERT_FALSE(sup_->Stop(Context(), id));
    ExpectEvent(kStopped, "stopped by request");
    // Longer than the longest restart delay of 5m, so a restart that had survived the stop would
    // show up.
    time_.Advance(10min);
    ExpectNoEvent();
    EXPECT_EQ(sup_->State(id), kStopped);
    EXPECT_EQ(launcher_->Count(), launched) << "the cancelled restart launched a process";

    // A stop completed: the next crash waits the first delay again.
    ASSERT_FALSE(sup_->Start(Context(), id));
    ExpectEvent(kStarting, "process spawned");
    ExpectCrash(1, kCrashed, "crashed (exit status 1), restarting in 5s");
    ASSERT_FALSE(sup_->Stop(Context(), id));
    ExpectEvent(kStopped, "stopped by request");
  }
}

TEST_F(SupervisorTest, StartFromCrashedAndCrashLooping) {
  Add(FakeSpec("s1", {}));
  ASSERT_FALSE(sup_->Start(Context(), "s1"));
  ExpectEvent(kStarting, "process spawned");
  ExpectCrash(1, kCrashed, "crashed (exit status 1), restarting in 5s");
  ASSERT_FALSE(sup_->Start(Context(), "s1"));
  ExpectEvent(kStarting, "process spawned");
  time_.Advance(5s);  // the restart that was pending has nothing left to do
  ExpectNoEvent();
  EXPECT_EQ(launcher_->Count(), 2u);

  // Crashes two to five. A Start by hand does not clear the count, so the second crash uses the
  // delay at index 1, and the fifth, at i = 3, is the crash loop. With a cleared count it would be
  // only the fourth.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(CrashLatest(1).state, i < 3 ? kCrashed : kCrashLooping);
    if (i < 3) {
      time_.Advance(kRestartDelays[i + 1]);
      ExpectEvent(kStarting, "process spawned");
    }
  }
  // Giving up ends only the automatic restarts; a Start by hand still works.
  ASSERT_FALSE(sup_->Start(Context(), "s1"));
  ExpectEvent(kStarting, "process spawned");
}

// A failed launch is reported through the error of Start alone: no event is sent and the server
// stays in the state it had before.
TEST_F(SupervisorTest, LaunchFailureLeavesTheStateAlone) {
  Spec spec = FakeSpec("s1", {});
  spec.exe = "/nonexistent/hv/server";
  Add(spec);
  Error err = sup_->Start(Context(), "s1");
#if defined(_WIN32)
  // The system's words follow.
  EXPECT_EQ(err.message().rfind("supervisor: start s1: fork/exec /nonexistent/hv/server: ", 0), 0u)
      << err.message();
#else
  EXPECT_EQ(err.message(),
            "supervisor: start s1: fork/exec /nonexistent/hv/server: no such file or directory");
#endif
  EXPECT_EQ(sup_->State("s1"), kStopped);
  ExpectNoEvent();
}

TEST_F(SupervisorTest, FailedScheduledRestartStaysCrashed) {
  const hv::testing::TempDir dir("hv-super");
  // The server runs from its own copy, which can be deleted without touching the program that
  // other tests use.
  auto exe = dir / "server";
  std::filesystem::copy_file(FakeServerPath(), exe, std::filesystem::copy_options::overwrite_existing);
  Spec spec = FakeSpec("s1", {});
  spec.exe = exe.string();
  Add(spec);
  ASSERT_FALSE(sup_->Start(Context(), "s1"));
  ExpectEvent(kStarting, "process spawned");
  ExpectCrash(4, kCrashed, "crashed (exit status 4), restarting in 5s");
  // The program is gone before the restart is due (once it has ended:
  // Windows keeps a running program's file).
  std::filesystem::remove_all(dir.Path());
  time_.Advance(5s);
  // Nobody called Start here, so no error reaches the test; the unchanged state and launch count
  // show that the restart failed.
  ExpectNoEvent();
  EXPECT_EQ(sup_->State("s1"), kCrashed);
  EXPECT_EQ(launcher_->Count(), 1u);
}

TEST_F(SupervisorTest, FullQueueDropsEventsButStateStands) {
  Add(FakeSpec("s1", {}, {KillStep()}));
  // 16 rounds of starting, online, stopping, stopped fill the queue exactly.
  for (int round = 0; round < 16; ++round) {
    ASSERT_FALSE(sup_->Start(Context(), "s1"));
    sup_->MarkOnline("s1", "round " + std::to_string(round));
    ASSERT_FALSE(sup_->Stop(Context(), "s1"));
    // Waits on the state and not on events, because reading events would empty the queue that is
    // to be filled.
    ASSERT_TRUE(WaitState(*sup_, "s1", kStopped));
  }
  EXPECT_EQ(sup_->Events().size(), kEventQueueCapacity);
  ASSERT_FALSE(sup_->Start(Context(), "s1"));  // the 65th change
  EXPECT_EQ(sup_->State("s1"), kStarting);
  EXPECT_EQ(sup_->Events().size(), kEventQueueCapacity);

  const State cycle[] = {kStarting, kOnline, kStopping, kStopped};
  // 16 rounds of 4 changes make 64 events. That the first one is starting shows that a full queue
  // drops the newest event; had the oldest gone, the sequence would begin with online.
  for (std::size_t i = 0; i < kEventQueueCapacity; ++i) {
    auto ev = sup_->Events().TryPop();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->state, cycle[i % 4]) << i;
  }
  ExpectNoEvent();
  // Later changes are queued again once there is room.
  sup_->MarkOnline("s1", "up");
  ExpectEvent(kOnline, "up");
}

// The token passed to Start keeps its hold on the process after Start has returned. Cancelling it
// kills the process, and as no stop was requested, that counts as a crash with a restart.
TEST_F(SupervisorTest, CancelledLaunchTokenKillsTheProcess) {
  Add(FakeSpec("s1", {}));
  auto [ctx, cancel] = Context().WithCancel();
  ASSERT_FALSE(sup_->Start(ctx, "s1"));
  ExpectEvent(kStarting, "process spawned");
  cancel();
  ExpectEvent(kCrashed, std::string("crashed (") + kKilledEnd + "), restarting in 5s");
}

TEST(SupervisorDefaults, RealTimerRestartsAndDestructionLeavesProcessRunning) {
  // The default clock and timer thread; a crash still waits its real 5 s, so
  // this only checks that the crash is reported with its restart delay and
  // that dropping the supervisor drops the pending restart and leaves a
  // running process alone.
  auto launcher = std::make_shared<RecordingLauncher>();
  Supervisor::Options options;
  options.launcher = launcher;
  auto sup = std::make_unique<Supervisor>(std::move(options));
  ASSERT_TRUE(sup->Add(FakeSpec("a", {})).ok());
  ASSERT_TRUE(sup->Add(FakeSpec("b", {})).ok());
  ASSERT_FALSE(sup->Start(Context(), "a"));
  auto a = launcher->Last();
  ASSERT_FALSE(sup->Start(Context(), "b"));
  auto b = launcher->Last();
  // Sent after both starts have returned, which fixes the order of the three events compared
  // below.
  ASSERT_FALSE(a->WriteStdin(Context(), "exit 1"));
  std::vector<std::string> events;
  for (int i = 0; i < 3; ++i) {
    const Event ev = NextEvent(*sup);
    events.push_back(ev.server_id + " " + std::string(StateWord(ev.state)) + ": " + ev.detail);
  }
  EXPECT_THAT(events, ::testing::ElementsAre("a starting: process spawned", "b starting: process spawned",
                                             "a crashed: crashed (exit status 1), restarting in 5s"));
  // Happens while the 5 s restart is still pending, so the destructor has to drop it.
  sup.reset();
  EXPECT_FALSE(b->Done().Fired());
  // A successful write shows that the process's input was left open too, not only that the process
  // is alive.
  EXPECT_FALSE(b->WriteStdin(Context(), "say still here"));
  // There is no fixture here to clean up, so the surviving process is killed explicitly.
  launcher->KillAll();
}

}  // namespace
}  // namespace hv::supervisor
