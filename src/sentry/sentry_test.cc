/*
 * Runs crash reporting end to end against an HTTP receiver on loopback. A test points InitSentry
 * at the receiver's DSN, lets the real client send, and then checks the envelope that arrived, the
 * log lines and the crash files in a temporary data directory. Real crashes happen in a separate
 * child program that is given the same directory, so a later InitSentry in the test process finds
 * what the child recorded. The client lives in process-wide state, so a test that sets one up also
 * calls the closer, which flushes queued events before the checks.
 */
#include "sentry/sentry.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "core/file.h"
#include "sentry/client.h"
#include "sentry/crash.h"
#include "support/loopback_server.h"
#include "support/secret_samples.h"
#include "support/temp_dir.h"

namespace hv::sentry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::kHashLike;
using testing::kJwtLike;
// The part after "Bearer " is also searched for alone in the raw body, so a redaction that removed
// just the scheme word would be noticed.
const std::string kBearer = "Bearer s3cr3t-v4lue";
const std::string kCode = "WDJB-MJHT";

// One request as it arrived. The body is kept both split into parsed lines and raw, so that a test
// can look for a secret anywhere in it, headers included. Event() uses at(), which throws on an
// envelope of fewer than three lines instead of reading past the end.
struct Received {
  std::string auth;
  std::string content_type;
  std::vector<json> lines;  // envelope header, item header, event
  std::string raw;
  const json& Event() const { return lines.at(2); }
};

// A crash-report receiver on loopback. It answers `status` and, while
// `hang` is set, holds every request until released.
class Receiver {
 public:
  Receiver() {
    // The 42 in the path is the project number at the end of Dsn(); the two must agree or no
    // request reaches this handler. It runs on a server thread, hence the lock around everything
    // it shares with the test.
    server_.Server().Post("/api/42/envelope/", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      Received r;
      r.auth = req.get_header_value("X-Sentry-Auth");
      r.content_type = req.get_header_value("Content-Type");
      r.raw = req.body;
      size_t start = 0;
      while (start < req.body.size()) {
        size_t nl = req.body.find('\n', start);
        // A last line without a newline runs to the end of the body, and a trailing newline adds
        // no empty line: "a\nb" and "a\nb\n" both give two lines.
        if (nl == std::string::npos) nl = req.body.size();
        // With exceptions turned off, a malformed line becomes a discarded value rather than an
        // exception inside the server's handler.
        r.lines.push_back(json::parse(req.body.substr(start, nl - start), nullptr, false));
        start = nl + 1;
      }
      // Recorded before the wait below, so WaitFor can report a request that is still being held.
      // The wait gives up the mutex meanwhile, which lets Got, SetStatus and Release work.
      received_.push_back(std::move(r));
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hang_; });
      res.status = status_;
      res.set_content(R"({"id":"x"})", "application/json");
    });
    server_.Start();
  }
  ~Receiver() {
    Release();  // a held request would keep the server from stopping
    server_.Stop();
  }

  std::string Dsn() const { return "http://pubkey@127.0.0.1:" + std::to_string(server_.port()) + "/42"; }

  void SetStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  void Hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hang_ = false;
    }
    cv_.notify_all();
  }
  // Waits (boundedly) until `n` envelopes arrived.
  bool WaitFor(size_t n) {
    // The count covers the receiver's whole life, as received_ is never emptied: after one
    // envelope, a test waiting for the next asks for 2.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return received_.size() >= n; });
  }
  // Returns a copy, so the caller can read it without the lock while more requests arrive.
  std::vector<Received> Got() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  int status_ = 200;
  bool hang_ = false;
  testing::LoopbackServer server_;  // last: stopped before what its handler uses goes
};

class SentryTest : public ::testing::Test {
 protected:
  // Cleared before and after each test, so that neither the shell's variable nor one left by a
  // test that stopped early can supply a DSN.
  void SetUp() override { ::unsetenv("SENTRY_DSN"); }
  void TearDown() override { ::unsetenv("SENTRY_DSN"); }

  log::Logger Logger() {
    // The sink captures the fixture, so the logger must not be used after the test ends.
    return log::Logger([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // An empty string here is still a DSN given by the caller, so SENTRY_DSN is not read; only
  // nullopt makes InitSentry look at the environment.
  InitOptions Options(std::optional<std::string> dsn) { return InitOptions{std::move(dsn), dir_}; }
  fs::path Pending() const { return dir_ / kPendingCrashFile; }

  // Runs the crash child program (crash_child_test_main.cc) as `which`, with
  // no core dump; returns its wait status. The child execs at once: forking
  // a process whose other threads may hold locks (the receiver's, the
  // allocator's) and then running code in it can hang.
  int InChild(const std::string& which, const std::string& dsn) {
    // Built before the fork, so that the child allocates nothing between fork and exec. The last
    // argument carries a credential, which the uncaught-exception test expects to arrive redacted.
    std::vector<std::string> args = {HV_SENTRY_CRASH_CHILD, which, dsn, dir_.string(),
                                     "refresh failed: " + kBearer};
    std::vector<char*> argv;
    // The pointers refer into args, which must not change until execv has run. The null added
    // after them ends the list, as execv requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      // Resource limits survive exec, so the crash program inherits this one. If exec itself
      // fails, the child exits with 127, which is no death by signal, and the tests' WIFSIGNALED
      // assertion fails.
      struct rlimit no_core = {0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  // Must stay ahead of dir_, which is initialised from it.
  testing::TempDir tmp_{"hv-sentry"};
  const fs::path dir_ = tmp_.Path();
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Puts a secret into every text that RedactTokens scrubs, next to harmless values (the breadcrumb
// data, the tag, the exception type) that must come through unchanged.
TEST_F(SentryTest, EventLeavesScrubbed) {
  Receiver rx;
  auto close = InitSentry(Logger(), "1.2.3", Options(rx.Dsn()));
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_TRUE(Contains(Log()[0], "level=INFO msg=\"sentry enabled\" release=hv-agent@1.2.3")) << Log()[0];

  Event e;
  e.message = "hash " + kHashLike + " auth " + kBearer + " jwt " + kJwtLike + " code " + kCode;
  e.exceptions.push_back({"std::runtime_error", "login failed: " + kBearer + " / " + kJwtLike, "", true});
  Breadcrumb b;
  b.message = "link code " + kCode + " digest " + kHashLike;
  b.data = {{"step", "link"}};
  e.breadcrumbs.push_back(b);
  e.request = Request{"GET", "https://api.example/x", "", {}};
  e.tags = {{"component", "link"}};
  ASSERT_TRUE(CaptureEvent(e));
  close();

  ASSERT_TRUE(rx.WaitFor(1));
  auto got = rx.Got();
  ASSERT_EQ(got.size(), 1u);
  const Received& r = got[0];
  EXPECT_EQ(r.auth, "Sentry sentry_version=7, sentry_key=pubkey, sentry_client=hv-agent/1.2.3");
  EXPECT_EQ(r.content_type, "application/x-sentry-envelope");
  ASSERT_EQ(r.lines.size(), 3u) << r.raw;
  const json& ev = r.Event();
  EXPECT_EQ(r.lines[0]["event_id"], ev["event_id"]);
  EXPECT_EQ(r.lines[1]["type"], "event");
  // Compares the declared length with the parsed event written out again, so it holds only while
  // the client sends compact JSON with the same escaping.
  EXPECT_EQ(r.lines[1]["length"].get<size_t>(), ev.dump().size());

  EXPECT_EQ(ev["message"], "hash [redacted] auth [redacted] jwt [redacted] code [redacted]");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "login failed: [redacted] / [redacted]");
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(ev["breadcrumbs"]["values"][0]["message"], "link code [redacted] digest [redacted]");
  EXPECT_EQ(ev["breadcrumbs"]["values"][0]["data"]["step"], "link");
  // Passes whether the cleared name is left out or sent as an empty string.
  EXPECT_EQ(ev.value("server_name", ""), "");
  EXPECT_FALSE(ev.contains("request"));
  EXPECT_EQ(ev["tags"]["component"], "link");
  EXPECT_EQ(ev["release"], "hv-agent@1.2.3");
  EXPECT_EQ(ev["environment"], "production");
  for (const auto& secret : {kHashLike, std::string("s3cr3t-v4lue"), kJwtLike, kCode}) {
    EXPECT_FALSE(Contains(r.raw, secret)) << secret;
  }
}

// Only the exact version "0.0.0-dev" counts as development: "0.0.0-dev.1" already reports as
// production. The middle case also takes its DSN from the environment.
TEST_F(SentryTest, DsnAndEnvironmentSources) {
  Receiver rx;
  struct Case {
    std::string version;
    bool from_env;
    std::string environment;
  } cases[] = {
      {"0.0.0-dev", false, "development"},
      {"0.0.0-dev.1", true, "production"},
      {"0.1.0-beta.2", false, "production"},
  };
  // One receiver serves all cases, so the number of envelopes to wait for grows by one per case.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::function<void()> close;
    if (c.from_env) {
      ::setenv("SENTRY_DSN", rx.Dsn().c_str(), 1);
      close = InitSentry(Logger(), c.version, InitOptions{std::nullopt, dir_});
      ::unsetenv("SENTRY_DSN");
    } else {
      close = InitSentry(Logger(), c.version, Options(rx.Dsn()));
    }
    Event e;
    e.message = "hello";
    ASSERT_TRUE(CaptureEvent(e));
    close();
    ASSERT_TRUE(rx.WaitFor(++n));
    // Copied into a value, because the vector Got() returns is gone at the end of the statement.
    const json ev = rx.Got().back().Event();
    EXPECT_EQ(ev["environment"], c.environment);
    EXPECT_EQ(ev["release"], "hv-agent@" + c.version);
  }
}

TEST_F(SentryTest, UnparsableDsnLogsAndGoesOn) {
  auto close = InitSentry(Logger(), "1.2.3", Options("https://no-key-here/42"));
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(Contains(log[0], "level=ERROR msg=\"sentry init failed (continuing without)\" err=")) << log[0];
  EXPECT_TRUE(Contains(log[0], "invalid DSN: missing public key")) << log[0];
  EXPECT_FALSE(CaptureEvent(Event{}));
  close();  // does nothing, returns
}

TEST_F(SentryTest, EmptyDsnIsOffAndSilent) {
  // InitSentry returns a closer that does nothing before it has logged or set up a client, so
  // CaptureEvent finds none.
  auto close = InitSentry(Logger(), "1.2.3", Options(""));
  EXPECT_TRUE(Log().empty());
  EXPECT_FALSE(CaptureEvent(Event{}));
  close();
  EXPECT_TRUE(Log().empty());
}

TEST_F(SentryTest, FatalSignalIsSentByTheNextStart) {
  Receiver rx;
  int status = InChild("segv", rx.Dsn());
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  ASSERT_TRUE(fs::exists(Pending()));
  EXPECT_TRUE(rx.Got().empty());  // the dying process sent nothing

  // This start moves the child's record to ".sending" and queues it; the flush in close() delivers
  // it, and the client's callback then removes the file.
  auto close = InitSentry(Logger(), "1.2.3", Options(rx.Dsn()));
  close();
  ASSERT_TRUE(rx.WaitFor(1));
  const json ev = rx.Got()[0].Event();
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_EQ(ev["release"], "hv-agent@1.2.2");  // the release that crashed
  const json& ex = ev["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "SIGSEGV");
  EXPECT_EQ(ex["value"], "Segmentation fault");
  EXPECT_EQ(ex["mechanism"]["type"], "signalhandler");
  EXPECT_EQ(ex["mechanism"]["handled"], false);
  EXPECT_FALSE(fs::exists(Pending()));
  EXPECT_FALSE(fs::exists(Pending().string() + ".sending"));
}

TEST_F(SentryTest, PendingCrashIsKeptUntilTheServiceTakesIt) {
  // The time is in Unix seconds. The last part of the test expects it back as the event's
  // timestamp, which shows that the crash time is reported and not the time of sending.
  PendingCrash crash{"hv-agent@1.2.2", "production", "signalhandler", "SIGBUS", "Bus error", 1781600431};
  ASSERT_TRUE(AtomicWrite(Pending(), FormatPendingCrash(crash)).ok());
  Receiver rx;

  rx.SetStatus(503);  // overloaded: try again at the next start
  auto close = InitSentry(Logger(), "1.2.3", Options(rx.Dsn()));
  close();
  ASSERT_TRUE(rx.WaitFor(1));
  EXPECT_TRUE(fs::exists(Pending().string() + ".sending") || fs::exists(Pending()));

  rx.SetStatus(200);
  // The ".sending" file left by the first attempt is picked up again; SendPendingCrash looks for
  // it before it looks for a new pending file.
  close = InitSentry(Logger(), "1.2.3", Options(rx.Dsn()));
  close();
  ASSERT_TRUE(rx.WaitFor(2));
  auto got = rx.Got();
  EXPECT_EQ(got[1].Event()["exception"]["values"][0]["type"], "SIGBUS");
  EXPECT_EQ(got[1].Event()["timestamp"], "2026-06-16T09:00:31Z");
  EXPECT_FALSE(fs::exists(Pending()));
  EXPECT_FALSE(fs::exists(Pending().string() + ".sending"));
}

TEST_F(SentryTest, UncaughtExceptionIsSentBeforeTheProcessEnds) {
  Receiver rx;
  int status = InChild("uncaught", rx.Dsn());
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // OnTerminate ends in abort after reporting, with the crash handlers already removed, so the
  // abort is not recorded as a second crash.
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  ASSERT_TRUE(rx.WaitFor(1));
  const json ex = rx.Got()[0].Event()["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "std::runtime_error");
  EXPECT_EQ(ex["value"], "refresh failed: [redacted]");
  EXPECT_EQ(ex["mechanism"]["type"], "terminate");
  EXPECT_FALSE(fs::exists(Pending()));  // delivered: nothing left for the next start
}

TEST_F(SentryTest, FlushGivesUpOnAHangingReceiver) {
  // The closer waits its flush limit of 2 s for the held request, then
  // cancels it: it returns long before the request's own limit would end it.
  constexpr auto kFlushLimit = 2s;
  // Taken from the client's defaults, so the upper bound below follows a change of that timeout.
  const auto request_limit = ClientOptions{}.request_timeout;
  Receiver rx;
  rx.Hang();
  auto close = InitSentry(Logger(), "1.2.3", Options(rx.Dsn()));
  ASSERT_TRUE(CaptureEvent(Event{}));
  ASSERT_TRUE(rx.WaitFor(1));  // the request is in flight and held
  auto start = std::chrono::steady_clock::now();
  close();
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the closer really waited for the held request, the upper one that
  // it did not wait for the request to time out. The limit repeats a constant private to
  // sentry.cc, so the two must change together.
  EXPECT_GE(took, kFlushLimit);
  EXPECT_LT(took, request_limit);
}

}  // namespace
}  // namespace hv::sentry
