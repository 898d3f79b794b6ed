// The structured text logger: one line per record,
//   time=2026-12-16T09:20:31.123+01:00 level=INFO msg="hv-agent starting" version=0.1.0
// attributes in the order given; a key or value that is empty or holds
// spaces, quotes, "=" or control characters is written quoted (%q).
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"

namespace hv::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

// One key=value attribute; the value is kept as the text it prints as.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Attr(std::string_view k, I v)
      : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  Attr(std::string_view k, const hv::Error& e) : key(k), value(e.message()) {}
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
};

// Receives each finished line, without its line feed.
using LineSink = std::function<void(std::string_view line)>;

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  // A logger that hands finished lines to `sink` (serialised: one at a time).
  explicit Logger(LineSink sink, Level min = Level::kInfo);
  // The process logger: lines to standard error.
  static Logger ToStderr(Level min = Level::kInfo);

  // A child whose records carry `attrs` before their own.
  Logger With(std::initializer_list<Attr> attrs) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  bool Enabled(Level level) const;

  struct Handler;  // defined in log.cc

 private:
  std::shared_ptr<Handler> handler_;
  std::string prefix_;  // the child's attributes, already formatted (" k=v k=v")
};

// The process-wide default (drops everything until set).
Logger DefaultLogger();
void SetDefault(Logger l);

// The text of one record, without time (exposed for tests and other sinks).
std::string FormatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         std::string_view prefix, std::initializer_list<Attr> attrs);

// key=value text of one attribute, quoted as the record needs (" k=v").
void AppendAttr(std::string& out, std::string_view key, std::string_view value);

}  // namespace hv::log
