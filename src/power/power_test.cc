/*
 * Checks the sleep hold from two sides. The tracker tests drive Tracker with a fake keeper and
 * read back two things, the order of keeper calls and the captured log lines. The system keeper
 * tests pass in an inhibitor that notes the thread of its calls, so that ownership by one thread
 * can be compared by id. The tests outside Windows use the real inhibitor, once with the system
 * bus address pointing at nothing and once with the machine as it is, and compare the count of
 * open descriptors before and after. An Error converts to true when it carries a failure, so
 * EXPECT_FALSE on a call means that it succeeded.
 */
#include "power/power.h"

#ifndef _WIN32
#include <dirent.h>
#include <stdlib.h>
#endif

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hv::power {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Records every call; fails when told to.
class FakeKeeper : public Keeper {
 public:
  Error Hold() override { return Record("hold", fail_hold); }
  Error Release() override { return Record("release", fail_release); }

  // Returns a copy made under the lock, so a test can compare it while other threads may still be
  // calling.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

  // These two are plain bools without a lock: set them before the keeper is handed to code that
  // may call it from another thread.
  bool fail_hold = false;
  bool fail_release = false;
  std::atomic<int> overlapping{0};  // calls that found another one running

 private:
  Error Record(const char* what, bool fail) {
    // exchange returns the previous value, so true means that another call is between this line
    // and the reset below. The flag sits outside mu_ on purpose: if the mutex covered the whole
    // call, the fake would serialise its callers itself and the count would stay 0.
    if (in_call_.exchange(true)) ++overlapping;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(what);
    }
    std::this_thread::yield();  // widen the window an unserialised caller would hit
    in_call_ = false;
    // The call was recorded before this point, so a refused attempt appears in Calls() just like a
    // successful one.
    return fail ? Error(std::string("power: ") + what + " refused") : Error();
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<bool> in_call_{false};
};

// Collects log lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  log::Logger CapturingLogger() {
    // The logger keeps a pointer to this object, so a Lines must outlive the loggers made from it.
    // The tests declare it before the tracker, which is therefore destroyed first.
    return log::Logger([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      // A plain substring match: spaces, quotes and the order of fields in the needle count.
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

// The "-" delimiter is needed because the message itself contains a parenthesis followed by a
// quote, which would end a plain raw string early.
constexpr char kHoldingMsg[] = R"-(msg="holding system awake (supervised server running)")-";
constexpr char kReleasedMsg[] = R"-(msg="released system sleep hold (no servers running)")-";

TEST(IsAwakeState, Words) {
  for (const char* s : {"installing", "starting", "online", "stopping", "crashed"}) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(IsAwakeState(s));
  }
  // The match is exact: another case ("Online") or a trailing space makes a word unknown, and
  // unknown words do not keep the PC awake.
  for (const char* s : {"stopped", "crashlooping", "", "Online", "running", "online "}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(IsAwakeState(s));
  }
}

// A supervisor event as the boot command feeds it: a server and its state.
struct Step {
  std::string server;
  std::string state;  // "*release-all*" for ReleaseAll
};

// Each case replays steps and compares the complete list of keeper calls, so an extra call fails
// as surely as a missing one. With two servers, s1 online takes the hold, s2 starting adds
// nothing, s1 stopped leaves s2 counted, and s2 stopped gives the hold back: "hold", "release". In
// the last case s1 was forgotten by the release-all, so its later "stopped" leaves the hold of s2
// in place and just one release is seen.
TEST(Tracker, SwitchesOnlyOnTransitions) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want_calls;
    size_t want_holding_lines;
    size_t want_released_lines;
  } cases[] = {
      {"repeated awake states of one server",
       {{"s1", "starting"}, {"s1", "online"}, {"s1", "online"}},
       {"hold"},
       1,
       0},
      {"crashed then starting keeps the hold; crashlooping releases",
       {{"s1", "starting"}, {"s1", "crashed"}, {"s1", "starting"}, {"s1", "crashlooping"}},
       {"hold", "release"},
       1,
       1},
      {"two servers: released when both have left",
       {{"s1", "online"}, {"s2", "starting"}, {"s1", "stopped"}, {"s2", "online"}, {"s2", "stopped"}},
       {"hold", "release"},
       1,
       1},
      {"held again after a full release",
       {{"s1", "installing"}, {"s1", "stopped"}, {"s1", "starting"}, {"s1", "stopping"}, {"s1", "stopped"}},
       {"hold", "release", "hold", "release"},
       2,
       2},
      {"a stopped server that was never awake changes nothing",
       {{"s1", "stopped"}, {"s2", "weird"}},
       {},
       0,
       0},
      {"an empty server id changes nothing", {{"", "online"}, {"", "stopped"}}, {}, 0, 0},
      {"release-all with nothing held does nothing", {{"", "*release-all*"}}, {}, 0, 0},
      {"release-all gives back a hold of many servers",
       {{"s1", "online"}, {"s2", "online"}, {"", "*release-all*"}, {"", "*release-all*"}},
       {"hold", "release"},
       1,
       1},
      {"release-all forgets the servers",
       {{"s1", "online"}, {"", "*release-all*"}, {"s2", "online"}, {"s1", "stopped"}},
       {"hold", "release", "hold"},
       2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new keeper, log and tracker for each case, since servers counted in one case would shift
    // the transitions of the next.
    auto keeper = std::make_shared<FakeKeeper>();
    Lines lines;
    auto tracker = std::make_unique<Tracker>(keeper, lines.CapturingLogger());
    for (const auto& s : c.steps) {
      if (s.state == "*release-all*") {
        tracker->ReleaseAll();
      } else {
        tracker->Set(s.server, IsAwakeState(s.state));
      }
    }
    EXPECT_EQ(keeper->Calls(), c.want_calls);
    EXPECT_EQ(lines.Matching(kHoldingMsg).size(), c.want_holding_lines);
    EXPECT_EQ(lines.Matching(kReleasedMsg).size(), c.want_released_lines);
    // No call fails here, so a warning would mean that a successful call was taken for a failure.
    EXPECT_THAT(lines.Matching("level=WARN"), IsEmpty());
  }
}

TEST(Tracker, LogLines) {
  auto keeper = std::make_shared<FakeKeeper>();
  Lines lines;
  // The caller's own field, run=t, must survive and come before the component that the tracker
  // adds.
  Tracker tracker(keeper, lines.CapturingLogger().With({{"run", "t"}}));
  tracker.Set("s1", true);
  tracker.Set("s2", true);
  tracker.Set("s1", false);
  tracker.Set("s2", false);
  // Two servers came and went but one line of each kind is expected: the second arrival and the
  // first departure are not transitions. The line says servers=1 because it is written at the
  // first arrival.
  auto holding = lines.Matching(kHoldingMsg);
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_THAT(holding[0],
              HasSubstr(std::string("level=INFO ") + kHoldingMsg + " run=t component=power servers=1"));
  auto released = lines.Matching(kReleasedMsg);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_THAT(released[0], HasSubstr(std::string("level=INFO ") + kReleasedMsg + " run=t component=power"));
}

TEST(Tracker, FailedCallsAreLoggedAndBelieved) {
  auto keeper = std::make_shared<FakeKeeper>();
  keeper->fail_hold = true;
  keeper->fail_release = true;
  Lines lines;
  auto tracker = std::make_unique<Tracker>(keeper, lines.CapturingLogger());

  tracker->Set("s1", true);  // fails, but the tracker now counts itself held
  tracker->Set("s2", true);  // so no second attempt here
  EXPECT_EQ(keeper->Calls(), (std::vector<std::string>{"hold"}));
  auto warns = lines.Matching("level=WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(
      warns[0],
      HasSubstr(R"(msg="sleep-prevention call failed" component=power hold=true err="power: hold refused")"));
  // The holding line is written even though the call failed, next to the warning, so a reader of
  // the log must look at both.
  EXPECT_EQ(lines.Matching(kHoldingMsg).size(), 1u);

  tracker->Set("s1", false);
  tracker->Set("s2", false);  // the next transition is attempted normally
  // Had the failed hold been treated as not held, s2 would have caused a second "hold" and the
  // last departure no "release".
  EXPECT_EQ(keeper->Calls(), (std::vector<std::string>{"hold", "release"}));
  warns = lines.Matching("level=WARN");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_THAT(warns[1], HasSubstr("hold=false"));
  EXPECT_EQ(lines.Matching(kReleasedMsg).size(), 1u);
}

TEST(Tracker, DefaultLoggerIsTheProcessLogger) {
  Lines lines;
  // The default is set before the tracker is built without a logger of its own.
  log::SetDefault(lines.CapturingLogger());
  auto keeper = std::make_shared<FakeKeeper>();
  auto tracker = std::make_unique<Tracker>(keeper);
  tracker->Set("s1", true);
  // Puts an empty logger back before `lines` goes out of scope, because the process-wide default
  // would otherwise keep pointing at a destroyed local.
  log::SetDefault(log::Logger());
  EXPECT_EQ(lines.Matching(kHoldingMsg).size(), 1u);
}

// Four threads switch their own server ids against one tracker. Whatever the interleaving, the
// keeper must see hold, release, hold and so on, with no two calls running at once.
TEST(Tracker, ConcurrentCallersSeeStrictlyAlternatingCalls) {
  auto keeper = std::make_shared<FakeKeeper>();
  Tracker tracker(keeper, log::Logger());
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  {
    // The inner scope joins the threads, as a jthread joins when destroyed. The checks after it
    // rely on that.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&tracker, t] {
        const std::string id = "server-" + std::to_string(t);
        for (int i = 0; i < kRounds; ++i) {
          tracker.Set(id, true);
          // In round 0 the three calls are true, true, false; in round 1 they are true, false,
          // false. The mix varies how long the servers of different threads overlap.
          tracker.Set(id, i % 3 == 0);  // sometimes stays awake for a while
          tracker.Set(id, false);
        }
      });
    }
  }
  tracker.ReleaseAll();
  EXPECT_EQ(keeper->overlapping.load(), 0) << "keeper calls ran at the same time";
  auto calls = keeper->Calls();
  ASSERT_FALSE(calls.empty());
  // Even positions must be holds and odd ones releases, so two holds in a row, or a release first,
  // fail at their index.
  for (size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i], i % 2 == 0 ? "hold" : "release") << "call " << i;
  }
  // Each thread's last call was Set(id, false), so the final state is released whether or not
  // ReleaseAll had anything to do.
  EXPECT_EQ(calls.back(), "release");
}

// ---------------------------------------------------------------------------
// The system keeper's thread.

class RecordingInhibitor : public platform::SleepInhibitor {
 public:
  // What the inhibitor did, kept outside it so that it can still be read after the inhibitor is
  // gone. It must outlive the keeper, whose inhibitor writes here from its destructor.
  struct Log {
    std::mutex mu;
    std::vector<std::pair<std::string, std::thread::id>> calls;
    std::atomic<int> destroyed{0};
    bool fail_hold = false;
  };
  // Construction is recorded too, which shows the thread on which the keeper ran the factory.
  explicit RecordingInhibitor(Log* log) : log_(log) { Add("make"); }
  ~RecordingInhibitor() override {
    Add("destroy");
    ++log_->destroyed;
  }
  Error Hold() override {
    Add("hold");
    return log_->fail_hold ? Error("power: no") : Error();
  }
  Error release() override {
    Add("release");
    return Error();
  }

 private:
  void Add(const char* what) {
    std::lock_guard lk(log_->mu);
    // Stores the id of the thread running the call, not of the one that asked the keeper for it.
    log_->calls.emplace_back(what, std::this_thread::get_id());
  }
  Log* log_;
};

TEST(SystemKeeper, ServesEveryCallOnItsOwnThreadInOrder) {
  RecordingInhibitor::Log log;
  {
    // The keeper lives in an inner scope: its destruction ends the thread, and so the log can be
    // read below without taking its mutex.
    auto keeper = NewSystemKeeper([&log] { return std::make_unique<RecordingInhibitor>(&log); });
    EXPECT_FALSE(keeper->Hold());
    EXPECT_FALSE(keeper->Release());
    // A second calling thread, joined at once so that its request has a fixed place in the
    // expected order.
    std::thread other([&] { EXPECT_FALSE(keeper->Hold()); });
    other.join();
    // Written while no request is pending, since the calls before it have returned; the keeper's
    // thread reads it in the next Hold.
    log.fail_hold = true;
    Error e = keeper->Hold();
    EXPECT_EQ(e.message(), "power: no");  // the answer travels back to the caller
  }
  EXPECT_EQ(log.destroyed.load(), 1);
  std::vector<std::string> names;
  for (const auto& [name, id] : log.calls) {
    names.push_back(name);
    EXPECT_EQ(id, log.calls.front().second) << name << " ran on another thread";
  }
  // Without this check, a keeper that ran everything on the caller's thread could pass the
  // comparison above for the calls made here.
  EXPECT_NE(log.calls.front().second, std::this_thread::get_id());
  EXPECT_THAT(names, ElementsAre("make", "hold", "release", "hold", "hold", "destroy"));
}

TEST(SystemKeeper, ManyCallersEachGetAnAnswer) {
  RecordingInhibitor::Log log;
  auto keeper = NewSystemKeeper([&log] { return std::make_unique<RecordingInhibitor>(&log); });
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          // The threads are not coordinated, so holds and releases reach the inhibitor in mixed
          // order, with repeats. Each request must still be served and answered.
          EXPECT_FALSE(i % 2 == 0 ? keeper->Hold() : keeper->Release());
          ++answered;
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), 400);
  std::lock_guard lk(log.mu);
  // 4 threads times 100 requests, plus "make". The keeper is still alive, so "destroy" is not
  // among them and the lock is needed. The total also shows that repeated holds are passed on
  // instead of being merged.
  EXPECT_EQ(log.calls.size(), 401u);  // "make" and every request
}

// ---------------------------------------------------------------------------
// The real keeper of this platform.

#ifndef _WIN32

size_t OpenFds() {
  // The count includes the "." and ".." entries and the descriptor opened for the listing itself.
  // That offset is the same in both measurements, so compare results and do not read one as an
  // exact number. Where the directory cannot be opened the result is 0 and the comparison proves
  // nothing.
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Points the system bus at a place where nothing listens, for the life of
// the object.
class NoSystemBus {
 public:
  NoSystemBus() {
    // Copied into a string, because the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* v = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = v;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/hv-agent-test/system_bus_socket", 1);
  }
  ~NoSystemBus() {
    // An unset variable is unset again, not set to an empty string; the optional keeps these two
    // apart.
    if (old_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(SystemKeeperWithoutLogind, FailsCleanlyAndTheTrackerCarriesOn) {
  // Declared before the keeper, so the address is already changed when the keeper connects and is
  // restored after the keeper is gone.
  NoSystemBus no_bus;
  const size_t fds_before = OpenFds();
  {
    auto keeper = NewSystemKeeper();
    Error e = keeper->Hold();
    ASSERT_TRUE(e);
    EXPECT_THAT(e.message(), StartsWith("power: logind inhibit: "));
    EXPECT_FALSE(keeper->Release());  // nothing held: nothing to give back

    Lines lines;
    Tracker tracker(keeper, lines.CapturingLogger());
    tracker.Set("s1", true);
    tracker.Set("s1", false);
    auto warns = lines.Matching("level=WARN");
    // One warning for two calls: the hold fails, while the release succeeds because nothing was
    // taken.
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_THAT(warns[0], HasSubstr("hold=true err=\"power: logind inhibit: "));
    EXPECT_EQ(lines.Matching(kHoldingMsg).size(), 1u);
    EXPECT_EQ(lines.Matching(kReleasedMsg).size(), 1u);
  }
  EXPECT_EQ(OpenFds(), fds_before) << "a descriptor was left open";
}

TEST(SystemKeeperOnThisMachine, HoldsOrSaysWhyNot) {
  // With logind (a desktop) the hold is taken; without (containers, CI) it
  // fails with a reason. Either way, release and destruction are clean.
  const size_t fds_before = OpenFds();
  {
    auto keeper = NewSystemKeeper();
    Error e = keeper->Hold();
    if (e) {
      EXPECT_THAT(e.message(), StartsWith("power: logind inhibit: "));
    }
    EXPECT_FALSE(keeper->Release());
    // A second release in a row must succeed as well, whether or not the hold was taken.
    EXPECT_FALSE(keeper->Release());
  }
  EXPECT_EQ(OpenFds(), fds_before);
}

#endif  // !_WIN32

}  // namespace
}  // namespace hv::power
