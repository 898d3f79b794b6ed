// Crash reporting for the agent. InitSentry sets up the client once at
// start-up; from then on the client reports on its own what the agent cannot:
// an exception that escaped to std::terminate (sent at once) and a fatal
// signal or unhandled structured exception (written to the data directory
// by the handler and sent by the next start). Every event passes
// RedactTokens before it leaves the machine.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "sentry/event.h"

namespace hv::sentry {

struct InitOptions {
  // Replaces the SENTRY_DSN variable and the build's default DSN.
  std::optional<std::string> dsn;
  // Where a crash is recorded for the next start; default: the agent's data
  // directory.
  std::optional<std::filesystem::path> data_dir;
};

// Sets up crash reporting and returns its closer, which flushes pending
// reports for at most 2 seconds and stops the client. With no DSN, or when
// the client cannot be set up (logged), the closer does nothing and the
// agent runs on without crash reports.
std::function<void()> InitSentry(const hv::log::Logger& logger, std::string_view version,
                                 const InitOptions& options = {});

// The before-send hook: scrubs credentials from the exception values, the
// message and the breadcrumb messages, clears the server name and drops the
// request record, in place. Returns `event`.
Event* RedactTokens(Event* event, const Hint& hint);

// Queues an event to the client InitSentry set up. False when reporting is
// off or the event was dropped.
bool CaptureEvent(Event event, const Hint& hint = {});

}  // namespace hv::sentry
