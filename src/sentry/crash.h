// Fatal crashes that the process cannot report itself (a fatal signal, an
// unhandled structured exception on Windows) are written to a small file in
// the data directory from the crash handler, and reported by the next start.
//
// The file is key=value lines ("release", "environment", "mechanism",
// "type", "value", "time" in Unix seconds); values escape backslash, line
// feed and carriage return. The crash handlers write it with the operating
// system's raw calls only, from text prepared when they were installed.
//
// This header pulls in nothing beyond the standard library: the Windows
// handler includes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hv::sentry {

// The file's name in the data directory.
inline constexpr const char* kPendingCrashFile = "crash-report.pending";

struct PendingCrash {
  std::string release;
  std::string environment;
  std::string mechanism;  // "signalhandler", "UnhandledExceptionFilter", "terminate"
  std::string type;       // "SIGSEGV", "EXCEPTION_ACCESS_VIOLATION", "std::runtime_error"
  std::string value;
  int64_t time = 0;  // Unix seconds; 0 when unknown
};

// The file's text; empty fields are left out.
std::string FormatPendingCrash(const PendingCrash& crash);
// Reads the file's text; nothing when it names no crash type (a torn or
// foreign file).
std::optional<PendingCrash> ParsePendingCrash(std::string_view text);

// Arms the fatal-crash handlers of this platform (POSIX: SIGSEGV, SIGABRT,
// SIGBUS, SIGFPE, SIGILL; Windows: the unhandled-exception filter). On a
// crash the handler writes `header` (the release and environment lines, from
// FormatPendingCrash) and the crash's own lines to `pending_file` (through a
// temporary sibling and a rename, so a reader never sees half a file), then
// lets the crash take its default course. Calling it again replaces the path
// and header. Returns false when the handlers could not be armed (a path too
// long for the prepared buffers, for one).
bool InstallCrashHandlers(const std::filesystem::path& pending_file, std::string_view header);

// Restores what was installed before InstallCrashHandlers.
void RemoveCrashHandlers();

}  // namespace hv::sentry
