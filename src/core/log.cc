/*
 * Formats log records as key=value lines and passes them to a sink. Log drops a disabled record
 * before formatting it, lets FormatRecord build the line, and takes the handler's mutex just for
 * the sink call. Copies and children of a logger share one Handler, while each has its own
 * preformatted prefix. The default logger sits in a slot with a separate mutex and is handed out
 * by copy.
 */
#include "core/log.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace hv::log {

// Shared by a logger, its copies and its children. min is set during construction and read without
// the lock; mu covers the sink calls.
struct Logger::Handler {
  LineSink sink;
  Level min;
  std::mutex mu;  // one line at a time
};

namespace {

// Whether a key or value must be written quoted: empty, or holding a space,
// "=", a quote, a control character or anything not printable. A backslash
// alone does not need quotes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F)) return true;
      ++i;
      continue;
    }
    // Multi-byte: quote when not valid UTF-8 or not printable; quote() of
    // the single rune tells both (it escapes exactly those).
    size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    // Checked first because substr would silently shorten a sequence cut off by the end of the
    // text.
    if (i + len > s.size()) return true;
    std::string_view rune = s.substr(i, len);
    // Quote adds two quote marks, so any further growth means an escape: the 2 bytes of U+00A0
    // become 8, not 4.
    if (Quote(rune).size() != rune.size() + 2) return true;
    i += len;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

std::mutex g_default_mu;
Logger& DefaultSlot() {
  // Never deleted, so the slot outlives static destruction. Callers must hold g_default_mu while
  // they use the reference.
  static Logger* l = new Logger();
  return *l;
}

}  // namespace

Attr::Attr(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void AppendAttr(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  AppendText(out, key);
  out += '=';
  AppendText(out, value);
}

std::string FormatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         std::string_view prefix, std::initializer_list<Attr> attrs) {
  std::string line = "time=";
  line += FormatRfc3339MillisLocal(t);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  // The prefix is already quoted and starts with its own space, so it must not go through
  // AppendText again.
  line += prefix;
  for (const auto& a : attrs) AppendAttr(line, a.key, a.value);
  return line;
}

Logger::Logger() = default;

Logger::Logger(LineSink sink, Level min) : handler_(std::make_shared<Handler>()) {
  handler_->sink = std::move(sink);
  handler_->min = min;
}

Logger Logger::ToStderr(Level min) {
  return Logger(
      [](std::string_view line) {
        // Text and line feed go out in one fwrite, so other stdio output of the process cannot
        // land between them.
        std::string buf(line);
        buf += '\n';
        std::fwrite(buf.data(), 1, buf.size(), stderr);
        std::fflush(stderr);
      },
      min);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger child = *this;
  for (const auto& a : attrs) AppendAttr(child.prefix_, a.key, a.value);
  return child;
}

bool Logger::Enabled(Level level) const { return handler_ && level >= handler_->min; }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Also stops a logger without a handler, which makes the dereferences below valid.
  if (!Enabled(level)) return;
  std::string line = FormatRecord(std::chrono::system_clock::now(), level, msg, prefix_, attrs);
  // The mutex is not recursive, so a sink must not log through a logger that shares this handler.
  std::lock_guard lk(handler_->mu);
  handler_->sink(line);
}

Logger DefaultLogger() {
  std::lock_guard lk(g_default_mu);
  // The copy is made before the lock is released; a later SetDefault does not change loggers
  // already handed out.
  return DefaultSlot();
}

void SetDefault(Logger l) {
  std::lock_guard lk(g_default_mu);
  DefaultSlot() = std::move(l);
}

}  // namespace hv::log
