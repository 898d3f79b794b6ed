/*
 * Keeps one status line for the current download on a terminal and rewrites it in place. Reports
 * store the latest progress, a ticker thread redraws between them, and other output goes through
 * Print, which wipes the line first. Reports, prints, ticks and the destructor hold one mutex even
 * while calling the write and clock callbacks, so output never interleaves, and those callbacks
 * must not call back into the object.
 */
#include "boot/terminal_progress.h"

#include <fmt/format.h>

#include <cmath>

#include "core/format.h"

namespace hv::boot {

namespace {

constexpr std::string_view kClearToEnd = "\x1b[K";

// Sizes in binary units with one decimal: "512 B", "1.5 KiB", "12.3 MiB".
std::string Bytes(double n) {
  constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (n < 1024) return fmt::format("{} B", static_cast<uint64_t>(n));
  std::size_t unit = 0;
  // The bound on unit keeps the index inside the table, so sizes past TiB just show a larger
  // number; 1536 becomes 1.5 with unit 0, "1.5 KiB".
  for (n /= 1024; n >= 1024 && unit + 1 < std::size(kUnits); ++unit) n /= 1024;
  return fmt::format("{:.1f} {}", n, kUnits[unit]);
}

// At most `columns` - 1 characters (the last column would wrap the line on
// some terminals), cut between UTF-8 sequences.
std::string FitTo(std::string text, int columns) {
  const std::size_t room = columns > 1 ? static_cast<std::size_t>(columns - 1) : 1;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a sequence
    // Only lead bytes are counted, so i is the start of a character here and the cut leaves whole
    // sequences.
    if (++chars > room) {
      text.resize(i);
      break;
    }
  }
  return text;
}

}  // namespace

std::string ProgressText(const install::DownloadProgress& p, std::chrono::nanoseconds elapsed) {
  std::string text = fmt::format("downloading {}: {}", p.name, Bytes(static_cast<double>(p.done)));
  if (p.total > 0) text += " of " + Bytes(static_cast<double>(p.total));
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Without bytes or time the rate would be zero or undefined, and the time left divides by it.
  if (p.done == 0 || seconds <= 0) return text;
  const double rate = static_cast<double>(p.done) / seconds;
  text += ", " + Bytes(rate) + "/s";
  if (p.total > p.done) {
    const auto left =
        std::chrono::seconds(static_cast<int64_t>(std::ceil(static_cast<double>(p.total - p.done) / rate)));
    text += ", " + FormatDuration(left) + " left";
  }
  return text;
}

TerminalProgress::TerminalProgress(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  if (options_.columns <= 0) options_.columns = kDefaultColumns;
  if (options_.ticker && options_.redraw_every > std::chrono::nanoseconds::zero()) {
    ticker_ = std::jthread([this](std::stop_token stop) { Tick(stop); });
  }
}

TerminalProgress::~TerminalProgress() {
  // Joined before mu_ is taken: the ticker needs that mutex to wake up and leave.
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  std::lock_guard lock(mu_);
  ClearLocked();
}

void TerminalProgress::Report(const install::DownloadProgress& p) {
  std::lock_guard lock(mu_);
  const auto now = options_.clock();
  if (p.finished) {
    ClearLocked();
    current_.reset();
    return;
  }
  // A new name restarts the clock, so the average rate covers this download alone.
  const bool fresh = !current_ || current_->name != p.name;
  if (fresh) began_ = now;
  current_ = p;
  if (fresh) wake_.notify_all();
  if (fresh || !shown_ || now - drawn_at_ >= options_.redraw_every) DrawLocked(now);
}

void TerminalProgress::Print(std::string_view text, const WriteFunc& write) {
  std::lock_guard lock(mu_);
  ClearLocked();
  (write ? write : options_.write)(text);
}

void TerminalProgress::Tick(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Between downloads (the server's whole run) it sleeps until the next.
    if (!current_) {
      wake_.wait(lock, stop, [this] { return current_.has_value(); });
      continue;
    }
    // The predicate stays false, so a notification from Report does not shorten the wait; only a
    // stop request does.
    wake_.wait_for(lock, stop, options_.redraw_every, [] { return false; });
    if (stop.stop_requested()) return;
    const auto now = options_.clock();
    // The wait released the mutex, so a report may have ended the download or just redrawn it.
    if (current_ && now - drawn_at_ >= options_.redraw_every) DrawLocked(now);
  }
}

void TerminalProgress::DrawLocked(std::chrono::steady_clock::time_point now) {
  options_.write("\r" + FitTo(ProgressText(*current_, now - began_), options_.columns) +
                 std::string(kClearToEnd));
  shown_ = true;
  drawn_at_ = now;
}

void TerminalProgress::ClearLocked() {
  if (!shown_) return;
  options_.write("\r" + std::string(kClearToEnd));
  shown_ = false;
}

}  // namespace hv::boot
