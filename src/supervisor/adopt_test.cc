/*
 * Checks how a server process is recognised and taken back after the supervisor that started it
 * has gone. Two table tests pin down the comparison rules for creation time and executable path.
 * The fixture tests then call Adopt on real processes or through failing fakes, and read the
 * outcome both from the returned adoption and from the event queue. Clock and scheduler share one
 * ManualTime, so a restart delay passes when a test advances it. Events come out in order, so
 * earlier ones must be taken before a later one, or an empty queue, can be asserted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "supervisor/supervisor.h"
#include "support/scoped_env.h"
#include "support/supervisor_testkit.h"

namespace hv::supervisor {
namespace {

using namespace std::chrono_literals;
using namespace testkit;
using enum State;
using testing::ScopedZone;

// The tolerance is inclusive and works in both directions: times 2 ms apart match whichever comes
// first, and 2 ms + 1 us is too far. A zero time means unknown and matches nothing, not even
// another zero, so a missing creation time can't prove identity.
TEST(IdentityRules, SameCreationTime) {
  const SysTime t = kT0 + 123456789ns;
  struct Case {
    SysTime a, b;
    bool same;
  };
  const Case cases[] = {
      {SysTime{}, SysTime{}, false},
      {SysTime{}, t, false},
      {t, SysTime{}, false},
      {t, t, true},
      {t, t + 2ms, true},
      {t + 2ms, t, true},
      {t, t + 2ms + 1us, false},
      {t + 2ms + 1us, t, false},
      {t, t - 1ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatRfc3339Nano(c.a) + " vs " + FormatRfc3339Nano(c.b));
    EXPECT_EQ(SameCreationTime(c.a, c.b), c.same);
  }
}

// An empty path on either side matches, because it is no evidence against the process. Other paths
// are compared after lexical cleaning and without regard to case, so the files need not exist.
// "/srv/a/../../b/java" climbs back to the root and becomes "/b/java", while the leading ".." of
// "../java" has nothing to cancel, stays, and makes it differ from "java".
TEST(IdentityRules, SameExe) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "/usr/bin/java", true},
      {"C:\\Servers\\Java\\bin\\java.exe", "", true},
      {"C:\\Servers\\Java\\bin\\java.exe", "c:\\servers\\java\\bin\\JAVA.EXE", true},
      {"C:\\a\\..\\b\\java.exe", "C:\\b\\java.exe", true},
      {"C:\\b\\java.exe", "D:\\b\\java.exe", false},
      {"/srv/a/./bin//java", "/srv/a/bin/java", true},
      {"/srv/a/../../b/java", "/b/java", true},
      {"/srv/a/java", "/srv/b/java", false},
      {"/srv/a/java", "/srv/a/java2", false},
      {"bin/../java", "java", true},
      {"../java", "java", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(SameExe(c.a, c.b), c.same);
  }
}

// Fixture for tests on real processes. A process outlives both its Child handle and its
// supervisor, so each one has to be traceable for cleanup: through launcher_ if the supervisor
// under test started it, through orphans_ otherwise.
class AdoptTest : public ::testing::Test {
 protected:
  // Leaving both arguments null makes the supervisor work on real processes, which the tests with
  // orphans rely on. Passing fakes forces a failure of the query or of the reattachment.
  std::unique_ptr<Supervisor> NewSupervisor(std::shared_ptr<ProcessQuery> query = nullptr,
                                            std::shared_ptr<Reattacher> reattacher = nullptr) {
    Supervisor::Options o;
    o.launcher = launcher_;
    o.query = std::move(query);
    o.reattacher = std::move(reattacher);
    o.clock = time_.Clock();
    o.scheduler = time_.Scheduler();
    return std::make_unique<Supervisor>(std::move(o));
  }

  // A fake server running on its own, as one left behind by an earlier agent.
  Identity RunOrphan() {
    platform::LaunchOptions o;
    o.exe = FakeServerPath();
    auto child = platform::Child::Start(o);
    EXPECT_TRUE(child.ok());
    const std::int64_t pid = (*child)->Pid();
    // Stored before the identity is queried, so the destructor still ends the process when that
    // query fails.
    orphans_.push_back(pid);
    auto id = platform::QueryProcessIdentity(pid);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return *id;  // the handle goes away; the process stays
  }

  // The supervisors are locals of the test bodies and already destroyed here, so none is left to
  // see these kills as crashes and start replacements.
  ~AdoptTest() override {
    launcher_->KillAll();
    for (std::int64_t pid : orphans_) KillProcess(pid);
  }

  ManualTime time_;
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
  std::vector<std::int64_t> orphans_;
};

// Follows one server through two supervisors: the first launches it and goes away, the second
// adopts it by the recorded identity, refuses to adopt it twice, and finally stops it.
TEST_F(AdoptTest, AdoptsAProcessAcrossAnAgentRestart) {
  const Spec spec = FakeSpec("mc", {}, {StdinStep("stop", 15s), KillStep()});
  Identity recorded;
  {
    // The first agent starts the server, records its identity, and ends
    // without stopping it.
    auto first = std::make_shared<RecordingLauncher>();
    // Set up by hand, not by NewSupervisor, to keep this launch out of launcher_, whose count must
    // still be 0 after the adoption.
    Supervisor::Options o;
    o.launcher = first;
    o.clock = time_.Clock();
    o.scheduler = time_.Scheduler();
    Supervisor sup(std::move(o));
    ASSERT_TRUE(sup.Add(spec).ok());
    // An Error tests true when it holds a failure, so ASSERT_FALSE on a call means that it
    // succeeded.
    ASSERT_FALSE(sup.Start(Context(), "mc"));
    sup.MarkOnline("mc", "up");
    ASSERT_EQ(NextEvent(sup).state, kStarting);
    Event online = NextEvent(sup);
    ASSERT_EQ(online.state, kOnline);
    ASSERT_TRUE(online.identity.has_value());
    recorded = *online.identity;
  }
  // The launcher that started this process is out of scope and launcher_ never knew it, so
  // orphans_ is what ends it should a later assertion abort the test.
  orphans_.push_back(static_cast<pid_t>(recorded.pid));
  ASSERT_TRUE(platform::QueryProcessIdentity(recorded.pid).ok()) << "the server must outlive its agent";

  auto sup = NewSupervisor();
  ASSERT_TRUE(sup->Add(spec).ok());
  // The state passed in is the one the server resumes: with kOnline the first event is online,
  // with no starting event before it.
  auto adoption = sup->Adopt("mc", recorded, kOnline);
  ASSERT_TRUE(adoption.ok()) << adoption.error().message();
  EXPECT_TRUE(adoption->adopted);
  ASSERT_NE(adoption->process, nullptr);
  Event ev = NextEvent(*sup);
  EXPECT_EQ(ev.state, kOnline);
  EXPECT_EQ(ev.detail,
            "adopted running process " + std::to_string(recorded.pid) + " (survived agent restart)");
  ASSERT_TRUE(ev.identity.has_value());
  EXPECT_EQ(ev.identity->pid, recorded.pid);
  EXPECT_EQ(ev.identity->created_at, recorded.created_at);
  EXPECT_EQ(ev.identity->exe, recorded.exe);
  EXPECT_EQ(launcher_->Count(), 0u) << "no second copy is started";

  // An adopted process has no console input.
  Error err = adoption->process->WriteStdin(Context(), "say hi");
  EXPECT_TRUE(err.Is(kErrStdinUnavailable));
  EXPECT_EQ(err.message(), "supervisor: stdin is not available (process was adopted after an agent restart)");

  // Adopting a server that is already supervised is an error result, unlike a failed adoption,
  // which is ok() with adopted false. The refusal queues no event either: the next one read below
  // is the stop's.
  auto again = sup->Adopt("mc", recorded, kOnline);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "supervisor: adopt mc: already supervising (state online)");
  EXPECT_EQ(sup->State("mc"), kOnline);

  // Its stop ladder cannot ask: the "stdin" rung fails at once and the kill
  // ends the process, without waiting for the rung's timeout (the manual
  // clock never moves here).
  ASSERT_FALSE(sup->Stop(Context(), "mc"));
  EXPECT_EQ(NextEvent(*sup).state, kStopping);
  Event stopped = NextEvent(*sup);
  EXPECT_EQ(stopped.state, kStopped);
  EXPECT_EQ(stopped.detail, "stopped by request");
  EXPECT_TRUE(adoption->process->Done().Fired());
  EXPECT_EQ(platform::QueryProcessIdentity(recorded.pid).error(), platform::kErrProcessNotFound);
  // A kill after the end does nothing.
  EXPECT_FALSE(adoption->process->Kill());
}

// An adopted process that ends without a stop request takes the crash path, with a restart after 5
// s. The replacement is an ordinary launch, which is why the launcher's count ends at 1.
TEST_F(AdoptTest, AdoptedProcessEndingIsACrash) {
  Identity orphan = RunOrphan();
  auto sup = NewSupervisor();
  ASSERT_TRUE(sup->Add(FakeSpec("mc", {})).ok());
  auto adoption = sup->Adopt("mc", orphan, kStarting);
  ASSERT_TRUE(adoption.ok() && adoption->adopted);
  Event ev = NextEvent(*sup);
  EXPECT_EQ(ev.state, kStarting);
  sup->MarkOnline("mc", "slp answered");
  EXPECT_EQ(NextEvent(*sup).state, kOnline);

  // Counted before the process ends, so that the wait below can tell the restart's entry from
  // earlier ones. Time must not advance until the restart is scheduled, since time moved before
  // that would not count towards its 5 s.
  std::size_t scheduled = time_.Scheduled();
  EndUnasked(orphan.pid);
  Event crashed = NextEvent(*sup);
  ASSERT_TRUE(time_.WaitScheduled(scheduled + 1));
  EXPECT_EQ(crashed.state, kCrashed);
  // Not the agent's child: its exit status cannot be read on Linux.
  EXPECT_EQ(crashed.detail, std::string("crashed (") + kEndedUnaskedError + "), restarting in 5s");
  time_.Advance(5s);
  EXPECT_EQ(NextEvent(*sup).state, kStarting);
  EXPECT_EQ(launcher_->Count(), 1u);
}

// Each row alters one part of a live process's identity, or names a dead process, and gives the
// crash detail expected. Pid and creation time decide; a different executable alone does not
// prevent adoption.
TEST_F(AdoptTest, RecordedIdentityDecidesAdoption) {
  // Creation times are printed in the local zone, with its offset.
  ScopedZone zone("Asia/Kolkata");
  // One live process serves the whole table, because a supervisor that adopts or rejects it is
  // destroyed without ending it.
  Identity live = RunOrphan();
  Identity gone = RunOrphan();
  KillProcess(gone.pid);
  // The dead process was pushed last, so this drops its pid and keeps the live one. The system may
  // hand the number to an unrelated process, which the destructor would then kill.
  orphans_.pop_back();

  // Takes the identity by value, so each row changes a copy and the original stays as it was read.
  auto with = [](Identity id, auto change) {
    change(id);
    return id;
  };
  std::string upper = live.exe;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string pid = std::to_string(live.pid);
  const std::string away = "crashed while the agent was away: ";
  // Formatted while the zone override is in force, so that it matches the supervisor's text. An
  // offset that is not zero makes a time printed in UTC show up as a mismatch.
  const std::string created = FormatRfc3339NanoLocal(live.created_at);
#ifndef _WIN32
  // Windows takes the zone from the system's settings, never from TZ.
  ASSERT_TRUE(created.ends_with("+05:30")) << created;
#endif

  struct Case {
    const char* name;
    Identity recorded;
    std::string detail;  // empty: adopted
  };
  // Around the 2 ms tolerance, +2ms is adopted and +3ms is rejected. Recording 1 s too early makes
  // the live process look like a later one that took over the pid. A cleared time prints as year 1
  // and matches nothing.
  const Case cases[] = {
      {"same process", live, ""},
      {"empty executable matches on pid and creation time", with(live, [](Identity& i) { i.exe.clear(); }),
       ""},
      {"executable differing in case", with(live, [&](Identity& i) { i.exe = upper; }), ""},
      {"creation time within 2 ms", with(live, [](Identity& i) { i.created_at += 2ms; }), ""},
      {"vanished pid", gone, away + "process " + std::to_string(gone.pid) + " is gone, restarting in 5s"},
      {"pid reused by a process created later", with(live, [](Identity& i) { i.created_at -= 1s; }),
       away + "pid " + pid + " was reused by another process (creation time " + created + ", recorded " +
           FormatRfc3339NanoLocal(live.created_at - 1s) + "), restarting in 5s"},
      {"creation time 3 ms away", with(live, [](Identity& i) { i.created_at += 3ms; }),
       away + "pid " + pid + " was reused by another process (creation time " + created + ", recorded " +
           FormatRfc3339NanoLocal(live.created_at + 3ms) + "), restarting in 5s"},
      {"unknown creation time is never adopted", with(live, [](Identity& i) { i.created_at = {}; }),
       away + "pid " + pid + " was reused by another process (creation time " + created +
           ", recorded 0001-01-01T00:00:00Z), restarting in 5s"},
      // A start script that execs the server keeps its pid and creation
      // time; only the image it runs changed since it was recorded.
      {"another executable, same pid and creation time",
       with(live, [](Identity& i) { i.exe = "/usr/bin/dash"; }), ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new supervisor for each row keeps failures from adding up: the fifth in a row on one
    // server would give crash looping instead of crashed.
    auto sup = NewSupervisor();
    std::string id = "s" + std::to_string(n++);
    ASSERT_TRUE(sup->Add(FakeSpec(id, {})).ok());
    auto adoption = sup->Adopt(id, c.recorded, kStarting);
    // A process that can't be adopted is not an error of the call. The answer lies in adopted, the
    // null process and the crashed event.
    ASSERT_TRUE(adoption.ok()) << adoption.error().message();
    Event ev = NextEvent(*sup);
    if (c.detail.empty()) {
      EXPECT_TRUE(adoption->adopted);
      EXPECT_NE(adoption->process, nullptr);
      EXPECT_EQ(ev.state, kStarting);
      EXPECT_EQ(ev.detail, "adopted running process " + pid + " (survived agent restart)");
      ASSERT_TRUE(ev.identity.has_value());
      // The event carries the identity read during adoption, not the recorded one: in the row
      // recorded as /usr/bin/dash it still names the live executable.
      EXPECT_EQ(ev.identity->exe, live.exe) << "the image the process runs now";
    } else {
      EXPECT_FALSE(adoption->adopted);
      EXPECT_EQ(adoption->process, nullptr);
      EXPECT_EQ(ev.state, kCrashed);
      EXPECT_EQ(ev.detail, c.detail);
      EXPECT_FALSE(ev.identity.has_value());
    }
  }
  EXPECT_TRUE(platform::QueryProcessIdentity(live.pid).ok())
      << "a process that was not adopted is left alone";
}

TEST_F(AdoptTest, VanishedProcessIsRestartedAfterTheDelay) {
  Identity gone = RunOrphan();
  KillProcess(gone.pid);
  orphans_.clear();

  auto sup = NewSupervisor();
  ASSERT_TRUE(sup->Add(FakeSpec("mc", {})).ok());
  auto adoption = sup->Adopt("mc", gone, kOnline);
  ASSERT_TRUE(adoption.ok());
  EXPECT_FALSE(adoption->adopted);
  EXPECT_EQ(NextEvent(*sup).detail, "crashed while the agent was away: process " + std::to_string(gone.pid) +
                                        " is gone, restarting in 5s");
  // Four seconds leave the restart one second short, so the queue must be empty. The next second
  // reaches exactly 5 s, and that is enough to launch.
  time_.Advance(4s);
  EXPECT_FALSE(sup->Events().TryPop().has_value());
  time_.Advance(1s);
  Event ev = NextEvent(*sup);
  EXPECT_EQ(ev.state, kStarting);
  EXPECT_EQ(ev.detail, "process spawned");
  EXPECT_EQ(launcher_->Count(), 1u);
}

// Failed adoptions count as crashes. With no time passing between them, the first four give
// crashed and the fifth gives crash looping, a state that still accepts the adoption of a live
// process.
TEST_F(AdoptTest, RepeatedFailuresCrashLoopAndAdoptionStillWorksFromThere) {
  Identity gone = RunOrphan();
  KillProcess(gone.pid);
  orphans_.clear();
  Identity live = RunOrphan();

  auto sup = NewSupervisor();
  ASSERT_TRUE(sup->Add(FakeSpec("mc", {})).ok());
  for (int i = 0; i < 5; ++i) {
    auto adoption = sup->Adopt("mc", gone, kOnline);
    ASSERT_TRUE(adoption.ok());
    EXPECT_EQ(NextEvent(*sup).state, i < 4 ? kCrashed : kCrashLooping);
  }
  EXPECT_EQ(sup->State("mc"), kCrashLooping);
  // A recorded kCrashed is not resumed, since the process is evidently alive: the server comes
  // back as starting.
  auto adoption = sup->Adopt("mc", live, kCrashed);
  ASSERT_TRUE(adoption.ok());
  EXPECT_TRUE(adoption->adopted);
  EXPECT_EQ(NextEvent(*sup).state, kStarting);
  time_.Advance(1h);  // the restarts scheduled by the failures do nothing now
  EXPECT_FALSE(sup->Events().TryPop().has_value());
  EXPECT_EQ(launcher_->Count(), 0u);
}

// Caller mistakes return an error and leave the server stopped, with no event. The unknown name is
// reported before the missing pid, although both apply to the first call, and a negative pid
// counts as missing just like 0.
TEST_F(AdoptTest, CallerErrors) {
  auto sup = NewSupervisor();
  ASSERT_TRUE(sup->Add(FakeSpec("mc", {})).ok());
  Identity id;
  id.pid = 0;
  auto r = sup->Adopt("nope", id, kOnline);
  EXPECT_EQ(r.error().message(), "supervisor: adopt: unknown server nope");
  r = sup->Adopt("mc", id, kOnline);
  EXPECT_EQ(r.error().message(), "supervisor: adopt mc: no pid recorded");
  id.pid = -5;
  r = sup->Adopt("mc", id, kOnline);
  EXPECT_EQ(r.error().message(), "supervisor: adopt mc: no pid recorded");
  EXPECT_EQ(sup->State("mc"), kStopped);
  EXPECT_FALSE(sup->Events().TryPop().has_value());
}

// Gives the same stored answer, a success or an error, for any pid.
class FailingQuery : public ProcessQuery {
 public:
  explicit FailingQuery(Result<supervisor::Identity> answer) : answer_(std::move(answer)) {}
  // The type needs its namespace here because the method of the same name hides it within the
  // class.
  Result<supervisor::Identity> Identity(std::int64_t) override { return answer_; }

 private:
  Result<supervisor::Identity> answer_;
};

class FailingReattacher : public Reattacher {
 public:
  Result<std::shared_ptr<Process>> Reattach(const supervisor::Identity& id) override {
    return Error("reattach process " + std::to_string(id.pid) + ": operation not permitted");
  }
};

// Neither case touches a real process 77. A failed query ends the attempt before the reattacher is
// asked, so the first reason doesn't mention it. In the second, the query returns the recorded
// identity itself, which passes the comparison and lets the attempt reach the failing reattacher.
TEST_F(AdoptTest, QueryAndReattachFailuresAreCrashes) {
  Identity rec;
  rec.pid = 77;
  // Must be a real time: a zero one never matches, and the second case would then fail as a reused
  // pid.
  rec.created_at = kT0;
  rec.exe = "/srv/java";
  struct Case {
    const char* name;
    Result<Identity> query;
    std::string reason;
  };
  const Case cases[] = {
      {"query fails", Error("open process 77: permission denied"),
       "process 77 could not be verified: open process 77: permission denied"},
      {"reattach fails", rec, "re-attach to process 77 failed: reattach process 77: operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sup = NewSupervisor(std::make_shared<FailingQuery>(c.query), std::make_shared<FailingReattacher>());
    ASSERT_TRUE(sup->Add(FakeSpec("mc", {})).ok());
    auto adoption = sup->Adopt("mc", rec, kOnline);
    ASSERT_TRUE(adoption.ok());
    EXPECT_FALSE(adoption->adopted);
    EXPECT_EQ(NextEvent(*sup).detail, "crashed while the agent was away: " + c.reason + ", restarting in 5s");
  }
}

}  // namespace
}  // namespace hv::supervisor
