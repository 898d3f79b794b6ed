// A status line on a terminal for the downloads of an install: one line per
// download, redrawn in place ("\r", the text, then "ESC[K" to clear the rest
// of the line) at most once per redraw interval, and cleared when the
// download ends, so that nothing of it stays in the terminal.
//
//   downloading server.jar: 12.3 MiB of 51.6 MiB, 4.1 MiB/s, 10s left
//
// The boot command shows it on standard error when that is a terminal:
//
//   boot::TerminalProgress progress({.write = to_stderr, .columns = platform::StderrColumns()});
//   opts.on_download = [&](const install::DownloadProgress& p) { progress.Report(p); };
//
// Everything here may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "install/download.h"

namespace hv::boot {

// At most ten redraws a second.
inline constexpr std::chrono::milliseconds kRedrawEvery{100};
// The width assumed when the terminal does not say.
inline constexpr int kDefaultColumns = 80;

// The line for `p` after `elapsed` since its download began: the name, the
// bytes so far (of the total when known), then the average rate and the time
// left once there is one to tell.
std::string ProgressText(const install::DownloadProgress& p, std::chrono::nanoseconds elapsed);

class TerminalProgress {
 public:
  using WriteFunc = std::function<void(std::string_view)>;
  using ClockFunc = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    WriteFunc write;  // the terminal's stream
    int columns = 0;  // its width; kDefaultColumns when 0
    ClockFunc clock;  // the steady clock when absent
    std::chrono::nanoseconds redraw_every = kRedrawEvery;
    // A thread of its own redraws the line between reports, so that a
    // stalled download shows its falling rate; off, only reports redraw.
    bool ticker = true;
  };

  explicit TerminalProgress(Options options);
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  // The first report of a download draws its line at once, a finished one
  // clears it; the others redraw it when the interval has passed.
  void Report(const install::DownloadProgress& p);
  // Other output for the same terminal, written with `write` (the line's
  // own stream when absent) once the line is cleared; the next redraw draws
  // the line again.
  void Print(std::string_view text, const WriteFunc& write = nullptr);

 private:
  void Tick(std::stop_token stop);
  void DrawLocked(std::chrono::steady_clock::time_point now);
  void ClearLocked();

  Options options_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::optional<install::DownloadProgress> current_;  // the download being shown
  std::chrono::steady_clock::time_point began_{};     // when it began
  std::chrono::steady_clock::time_point drawn_at_{};  // the last redraw
  bool shown_ = false;                                // its line is on the terminal
  std::jthread ticker_;                               // last: ends first
};

}  // namespace hv::boot
