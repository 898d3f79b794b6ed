/*
 * Turns a crash record into key=value lines and back, working on strings alone and touching no
 * file. Formatting escapes each value so that it stays on one line; parsing splits at the raw line
 * feeds first and unescapes afterwards, so both directions must agree on the same escapes. Unknown
 * keys and lines without '=' are passed over, and a record counts only when a crash type was
 * found.
 */
#include "sentry/crash.h"

#include <charconv>

namespace hv::sentry {

namespace {

void AppendLine(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out += key;
  out += '=';
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char next = s[++i];
    // Any escaped character other than n and r stands for itself, so two backslashes followed by n
    // give one backslash and the letter n, not a line feed.
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

}  // namespace

std::string FormatPendingCrash(const PendingCrash& crash) {
  std::string out;
  AppendLine(out, "release", crash.release);
  AppendLine(out, "environment", crash.environment);
  AppendLine(out, "mechanism", crash.mechanism);
  AppendLine(out, "type", crash.type);
  AppendLine(out, "value", crash.value);
  if (crash.time != 0) AppendLine(out, "time", std::to_string(crash.time));
  return out;
}

std::optional<PendingCrash> ParsePendingCrash(std::string_view text) {
  PendingCrash crash;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Only the first '=' separates, so "value=a=b" gives the value a=b.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value = Unescape(line.substr(eq + 1));
    if (key == "release") {
      crash.release = std::move(value);
    } else if (key == "environment") {
      crash.environment = std::move(value);
    } else if (key == "mechanism") {
      crash.mechanism = std::move(value);
    } else if (key == "type") {
      crash.type = std::move(value);
    } else if (key == "value") {
      crash.value = std::move(value);
    } else if (key == "time") {
      int64_t t = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
      // The number must fill the whole value: "12x" or an overflowing number leaves the time
      // unchanged.
      if (ec == std::errc() && end == value.data() + value.size()) crash.time = t;
    }
  }
  if (crash.type.empty()) return std::nullopt;
  return crash;
}

}  // namespace hv::sentry
