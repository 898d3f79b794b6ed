#include "sentry/sentry.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define HV_HAVE_CXXABI 1
#endif

#include "core/file.h"
#include "platform/paths.h"
#include "redact/redact.h"
#include "sentry/client.h"
#include "sentry/crash.h"

// The DSN built into the program; empty unless the build sets one.
#ifndef HV_SENTRY_DSN
#define HV_SENTRY_DSN ""
#endif

namespace hv::sentry {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kFlushLimit = 2s;
// How long a process dying of an uncaught exception waits for its report.
constexpr auto kTerminateSendLimit = 2s;

// What the crash paths need. Never destroyed: a crash may come during exit.
struct State {
  std::mutex mu;  // held only to copy or replace the fields; nothing under it throws
  std::shared_ptr<Client> client;
  fs::path pending_file;
  std::string release;
  std::string environment;
  std::once_flag terminate_once;
  std::atomic<std::terminate_handler> previous_terminate{nullptr};
};

State& ProcessState() {
  static State* s = new State();
  return *s;
}

std::string Demangle(const char* name) {
#ifdef HV_HAVE_CXXABI
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && out != nullptr) {
    std::string s(out);
    std::free(out);
    return s;
  }
#endif
  return name;
}

Exception Describe(const std::exception_ptr& p) {
  Exception ex;
  ex.mechanism = "terminate";
  ex.handled = false;
  if (!p) {
    ex.type = "std::terminate";
    ex.value = "terminate called without an active exception";
    return ex;
  }
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    ex.type = Demangle(typeid(e).name());
    ex.value = e.what();
  } catch (...) {
#ifdef HV_HAVE_CXXABI
    const std::type_info* t = abi::__cxa_current_exception_type();
    ex.type = t != nullptr ? Demangle(t->name()) : "unknown exception";
#else
    ex.type = "unknown exception";
#endif
  }
  return ex;
}

// Reports the exception that is ending the process: recorded to the pending
// file first (so that it survives a failed delivery), then sent at once.
void ReportTerminate() {
  Hint hint{std::current_exception()};
  Event event;
  event.level = "fatal";
  event.timestamp = std::chrono::system_clock::now();
  event.exceptions.push_back(Describe(hint.original_exception));
  // Scrubbed before it touches the disk, too.
  RedactTokens(&event, hint);

  State& st = ProcessState();
  std::shared_ptr<Client> client;
  PendingCrash crash;
  fs::path pending;
  {
    std::lock_guard lock(st.mu);
    client = st.client;
    pending = st.pending_file;
    crash.release = st.release;
    crash.environment = st.environment;
  }
  bool recorded = false;
  if (!pending.empty()) {
    crash.mechanism = "terminate";
    crash.type = event.exceptions[0].type;
    crash.value = event.exceptions[0].value;
    crash.time = static_cast<int64_t>(std::time(nullptr));
    recorded = AtomicWrite(pending, FormatPendingCrash(crash)).ok();
  }
  if (client && client->SendNow(std::move(event), hint, kTerminateSendLimit).ok() && recorded) {
    std::error_code ec;
    fs::remove(pending, ec);
  }
}

[[noreturn]] void OnTerminate() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    try {
      ReportTerminate();
    } catch (...) {
    }
  }
  // The abort that follows is this same crash, already recorded.
  RemoveCrashHandlers();
  if (std::terminate_handler previous = ProcessState().previous_terminate.load()) previous();
  std::abort();
}

Event FromPending(const PendingCrash& crash) {
  Event event;
  event.level = "fatal";
  event.release = crash.release;
  event.environment = crash.environment;
  event.timestamp = crash.time > 0
                        ? std::chrono::system_clock::from_time_t(static_cast<std::time_t>(crash.time))
                        : std::chrono::system_clock::now();
  Exception ex;
  ex.type = crash.type;
  ex.value = crash.value;
  ex.mechanism = crash.mechanism;
  ex.handled = false;
  event.exceptions.push_back(std::move(ex));
  return event;
}

// Hands a crash recorded by an earlier run to the client. The file is first
// moved aside, so that a crash of this run records afresh, and removed once
// the service has taken (or refused for good) the report; otherwise the next
// start tries again.
void SendPendingCrash(Client& client, const fs::path& pending) {
  fs::path sending = pending;
  sending += ".sending";
  std::error_code ec;
  if (!fs::exists(sending, ec)) {
    if (!fs::exists(pending, ec)) return;
    fs::rename(pending, sending, ec);
    if (ec) return;
  }
  auto text = ReadFile(sending);
  if (!text.ok()) return;
  auto crash = ParsePendingCrash(*text);
  if (!crash) {
    fs::remove(sending, ec);  // torn or foreign: nothing to report
    return;
  }
  client.Capture(FromPending(*crash), {}, [sending](bool settled) {
    std::error_code rm;
    if (settled) fs::remove(sending, rm);
  });
}

std::string EnvDsn() {
  const char* v = std::getenv("SENTRY_DSN");
  return v != nullptr ? v : "";
}

}  // namespace

Event* RedactTokens(Event* event, const Hint& /*hint*/) {
  if (event == nullptr) return nullptr;
  for (auto& ex : event->exceptions) ex.value = redact::Redact(ex.value);
  event->message = redact::Redact(event->message);
  for (auto& b : event->breadcrumbs) b.message = redact::Redact(b.message);
  event->server_name.clear();
  event->request.reset();
  return event;
}

std::function<void()> InitSentry(const hv::log::Logger& logger, std::string_view version,
                                 const InitOptions& options) {
  std::string dsn_text = options.dsn ? *options.dsn : EnvDsn();
  if (dsn_text.empty()) dsn_text = HV_SENTRY_DSN;
  if (dsn_text.empty()) return [] {};

  const std::string environment = version == "0.0.0-dev" ? "development" : "production";
  const std::string release = "hv-agent@" + std::string(version);

  auto dsn = ParseDsn(dsn_text);
  if (!dsn.ok()) {
    logger.Error("sentry init failed (continuing without)", {{"err", dsn.error()}});
    return [] {};
  }
  ClientOptions co;
  co.dsn = std::move(dsn).value();
  co.release = release;
  co.environment = environment;
  co.server_name = platform::HostName();
  co.version = std::string(version);
  co.before_send = RedactTokens;
  std::shared_ptr<Client> client;
  try {
    client = std::make_shared<Client>(std::move(co));
  } catch (const std::exception& e) {
    logger.Error("sentry init failed (continuing without)", {{"err", std::string("sentry: ") + e.what()}});
    return [] {};
  }

  const fs::path data_dir = options.data_dir.value_or(platform::AgentDataDir());
  const fs::path pending = data_dir / kPendingCrashFile;
  State& st = ProcessState();
  {
    std::lock_guard lock(st.mu);
    st.client = client;
    st.pending_file = pending;
    st.release = release;
    st.environment = environment;
  }
  // An earlier run's crash is moved aside before this run's handlers can
  // record one of their own.
  SendPendingCrash(*client, pending);

  // Without the directory a crash would have nowhere to go; the agent
  // creates it soon anyway.
  (void)MakeDirs(data_dir);
  PendingCrash header;
  header.release = release;
  header.environment = environment;
  InstallCrashHandlers(pending, FormatPendingCrash(header));
  std::call_once(st.terminate_once, [&] { st.previous_terminate.store(std::set_terminate(OnTerminate)); });

  logger.Info("sentry enabled", {{"release", release}});
  return [client] {
    client->Flush(kFlushLimit);
    client->Close();
    State& st = ProcessState();
    std::lock_guard lock(st.mu);
    if (st.client == client) st.client.reset();
  };
}

bool CaptureEvent(Event event, const Hint& hint) {
  std::shared_ptr<Client> client;
  {
    State& st = ProcessState();
    std::lock_guard lock(st.mu);
    client = st.client;
  }
  return client && client->Capture(std::move(event), hint);
}

}  // namespace hv::sentry
