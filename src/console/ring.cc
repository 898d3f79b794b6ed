#include "console/ring.h"

#include <atomic>
#include <ctime>
#include <utility>

#include "platform/local_time.h"

namespace hv::console {

namespace {

// Numbers lines across every ring of the process, so that a page that
// follows one console through a remount never sees a number twice.
std::atomic<uint64_t> last_seq{0};

}  // namespace

std::string_view KindWord(Kind kind) {
  switch (kind) {
    case Kind::kOk:
      return "ok";
    case Kind::kWarn:
      return "warn";
    case Kind::kSys:
      return "sys";
    case Kind::kPlain:
      break;
  }
  return "";
}

nlohmann::ordered_json ToJson(const ConsoleLine& line) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["time"] = line.time;
  j["kind"] = KindWord(line.kind);
  j["text"] = line.text;
  if (line.seq != 0) j["seq"] = line.seq;
  return j;
}

std::string ConsoleTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::tm tm = platform::ToLocalTime(secs).tm;
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

Kind KindOfLine(std::string_view text) {
  auto has = [&](std::string_view s) { return text.find(s) != std::string_view::npos; };
  if (has("/WARN]") || has("/ERROR]") || has("/FATAL]")) return Kind::kWarn;
  if (has("Done (") || has("joined the game")) return Kind::kOk;
  return Kind::kPlain;
}

ConsoleLine ClassifyLine(std::string_view text, std::string time) {
  return ConsoleLine{std::move(time), KindOfLine(text), std::string(text)};
}

ConsoleRing::ConsoleRing(LineCallback on_line, TimeSource now)
    : on_line_(std::move(on_line)),
      now_(std::move(now)),
      append_lines_([this](std::string_view lines) { AppendLinesLocked(lines); }) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

const std::string& ConsoleRing::NowLocked() {
  auto second = std::chrono::floor<std::chrono::seconds>(now_());
  if (second != stamp_second_ || stamp_text_.empty()) {
    stamp_second_ = second;
    stamp_text_ = ConsoleTime(second);
  }
  return stamp_text_;
}

std::size_t ConsoleRing::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  cutter_.Feed(bytes, append_lines_);
  return bytes.size();
}

void ConsoleRing::AppendLinesLocked(std::string_view lines) {
  while (!lines.empty()) {
    const std::size_t lf = lines.find('\n');
    std::string_view line = lines.substr(0, lf);
    lines.remove_prefix(lf == std::string_view::npos ? lines.size() : lf + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) AppendLocked(KindOfLine(line), line);
  }
}

void ConsoleRing::Push(Kind kind, std::string_view text) {
  std::lock_guard lock(mu_);
  AppendLocked(kind, text);
}

void ConsoleRing::AppendLocked(Kind kind, std::string_view text) {
  ConsoleLine* slot = nullptr;
  if (lines_.size() < kRingLines) {
    if (lines_.empty()) lines_.reserve(kRingLines);
    slot = &lines_.emplace_back();
  } else {
    slot = &lines_[oldest_];
    oldest_ = (oldest_ + 1) % kRingLines;
  }
  ConsoleLine& line = *slot;
  line.time = NowLocked();
  line.kind = kind;
  line.text.assign(text);
  line.seq = last_seq.fetch_add(1) + 1;
  // Runs under mu_, as the service's lock order expects (ring, then service
  // and drain).
  if (on_line_) on_line_(line);
}

std::vector<ConsoleLine> ConsoleRing::Replay() const {
  std::lock_guard lock(mu_);
  std::vector<ConsoleLine> out;
  out.reserve(lines_.size());
  const auto oldest = lines_.begin() + static_cast<std::ptrdiff_t>(oldest_);
  out.insert(out.end(), oldest, lines_.end());
  out.insert(out.end(), lines_.begin(), oldest);
  return out;
}

// The sink holds a plain pointer to this ring, which must outlive it.
platform::OutputSink ConsoleRing::Writer() {
  return [this](std::string_view bytes) { Write(bytes); };
}

}  // namespace hv::console
