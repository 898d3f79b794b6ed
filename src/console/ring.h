// The console of the mounted game server: the process's output cut into
// classified lines, the last 500 kept for a replay, each new line handed to
// one callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace hv::console {

// What a console line is: ordinary output, a success, a warning or error,
// or a note of the agent's own.
enum class Kind { kPlain, kOk, kWarn, kSys };

// "", "ok", "warn", "sys".
std::string_view KindWord(Kind kind);

struct ConsoleLine {
  std::string time;  // local wall-clock "HH:MM:SS" when the line entered the ring
  Kind kind = Kind::kPlain;
  std::string text;  // without its line terminator
  // The line's number among every line that entered any ring of this
  // process: from 1, rising by one, never reused (a new mount's ring goes on
  // counting). 0 for a line that never entered a ring.
  uint64_t seq = 0;

  friend bool operator==(const ConsoleLine&, const ConsoleLine&) = default;
};

// {"time": ..., "kind": ..., "text": ..., "seq": ...}, seq left out when 0.
nlohmann::ordered_json ToJson(const ConsoleLine& line);

using TimeSource = std::function<std::chrono::system_clock::time_point()>;

// "21:07:05": the local time of day of `t`.
std::string ConsoleTime(std::chrono::system_clock::time_point t);

// A line of server output: "warn" when it holds "/WARN]", "/ERROR]" or
// "/FATAL]", else "ok" when it holds "Done (" or "joined the game", else
// plain (case-sensitive substrings).
ConsoleLine ClassifyLine(std::string_view text, std::string time);
// The kind ClassifyLine gives `text`.
Kind KindOfLine(std::string_view text);

inline constexpr std::size_t kRingLines = 500;

class ConsoleRing {
 public:
  using LineCallback = std::function<void(const ConsoleLine&)>;

  // `on_line` runs once per new line, in order, with the ring's lock held:
  // it may take the service's and the log drain's locks, and must never
  // write into a ring. `now` gives the time lines are stamped with.
  explicit ConsoleRing(LineCallback on_line = {}, TimeSource now = {});

  ConsoleRing(const ConsoleRing&) = delete;
  ConsoleRing& operator=(const ConsoleRing&) = delete;

  // The server's output: cut at line feeds, trailing carriage returns
  // removed, empty lines dropped, the rest classified and kept. Bytes after
  // the last line feed wait for more, up to platform::kMaxConsoleLine: a line
  // that grows longer is passed on cut to that length and the rest of it is
  // dropped, as the launcher does. Returns bytes.size().
  std::size_t Write(std::string_view bytes);

  // A line as given (no classification; an empty text too).
  void Push(Kind kind, std::string_view text);

  // The kept lines, oldest first.
  std::vector<ConsoleLine> Replay() const;

  // The ring as a process's console writer.
  platform::OutputSink Writer();

 private:
  // Stamps, numbers and keeps the line in the next slot (the oldest line's
  // once the ring is full: its buffers take the new text, so a flood does
  // not allocate per line), then tells on_line_.
  void AppendLocked(Kind kind, std::string_view text);
  // The cutter's sink: whole lines, each ending in a line feed.
  void AppendLinesLocked(std::string_view lines);
  const std::string& NowLocked();

  LineCallback on_line_;
  TimeSource now_;
  mutable std::mutex mu_;
  // guarded by mu_: up to kRingLines lines; once full, `oldest_` is the
  // slot the next line takes.
  std::vector<ConsoleLine> lines_;
  std::size_t oldest_ = 0;       // guarded by mu_
  platform::LineCutter cutter_;  // guarded by mu_
  platform::OutputSink append_lines_;
  // The last stamp, kept so that a burst within one second formats once.
  std::chrono::sys_seconds stamp_second_{};
  std::string stamp_text_;
};

}  // namespace hv::console
