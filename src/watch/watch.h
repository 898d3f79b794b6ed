// The agent's own watch over its server, as rules the service applies on
// every tick of its watch loop: the hang watchdog (a server that runs but no
// longer answers its probe), the backup schedule and the daily restart with
// its announcements and its deferral while players are online. Nothing here
// keeps time or touches a server: each rule is handed the current time and
// what the service knows, and answers what to do. Due times are computed
// from what lasts (the newest archive, the record's start time), so a new
// agent picks up the schedules where the last one left them.
//
//   watch::HangWatchdog watchdog;
//   if (watchdog.Observe(now, watched, answered, timeout)) { /* hung */ }
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

namespace hv::watch {

using SysTime = std::chrono::system_clock::time_point;

// How often the service's watch loop ticks: a probe, a look at the
// schedules.
inline constexpr std::chrono::seconds kTickInterval{10};
// The longest a probe may take.
inline constexpr std::chrono::seconds kProbeTimeout{5};
// The minutes before a daily restart at which players are told.
inline constexpr int kRestartWarnings[] = {10, 5, 1};

// Notices a server that stops answering: the time since its last answer,
// counted only while it is watched. It is armed by the first answer of the
// process it watches, so a server that never answers (its status query
// turned off, another port than the recipe's) is never judged; a time when
// it is not watched (a start, a stop, a backup) is not counted as silence.
class HangWatchdog {
 public:
  // One tick. `watched`: the server is online and nothing pauses it (no
  // start, stop or backup). `answered`: its probe answered on this tick.
  // True once when it has not answered for `timeout` of watched time since
  // its last answer; the count then starts over.
  bool Observe(SysTime now, bool watched, bool answered, std::chrono::nanoseconds timeout);
  // How long it has been silent while watched (0 when not counting).
  std::chrono::nanoseconds Silence(SysTime now) const;

 private:
  bool armed_ = false;            // it has answered at least once
  std::optional<SysTime> since_;  // the last answer, or the end of a pause
};

// When the next scheduled backup is due: `every` after the newest archive
// or after the last scheduled attempt that found nothing to do, whichever is
// later; at once without either. None when `every` is not above zero.
std::optional<SysTime> NextBackupDue(std::optional<SysTime> newest_archive, std::optional<SysTime> last_skip,
                                     std::chrono::nanoseconds every);

// The latest moment at `minute_of_day` (minutes after local midnight) that
// is not after `t`, in the local time zone.
SysTime LatestDailyAt(SysTime t, int minute_of_day);

// What the daily restart asks for on one tick.
struct RestartStep {
  enum class Kind {
    kNothing,
    kAnnounce,  // tell the players: `minutes` left until `at`
    kDefer,     // players are online at the restart time: waits until `at` at most
    kRestart,
  };
  Kind kind = Kind::kNothing;
  int minutes = 0;
  SysTime at{};
  bool operator==(const RestartStep&) const = default;
};

// The daily restart of a running server. The restart falls due at the daily
// time T unless the server was started within the ten minutes before it (or
// since); players are told at 10, 5 and 1 minutes before. With players
// online at T it waits for them to leave, at most `max_defer`, and they are
// told again before that deadline. Outside T - 10 min to T + max_defer
// nothing happens, so an agent that was away at the time does not restart a
// server hours late. The restart is asked for once per daily time (a failed
// one is not tried again that day). Announcements already made are
// remembered for the agent's life only; a new agent makes the next one due.
class DailyRestart {
 public:
  // `online`: the server serves; `started_at`: when its process was started;
  // `players`: the last count (0 or less: nobody, or unknown).
  RestartStep Tick(SysTime now, int minute_of_day, std::chrono::minutes max_defer, bool online,
                   SysTime started_at, int64_t players);

 private:
  // The announcements made: (restart moment, minutes before it).
  std::set<std::pair<SysTime, int>> announced_;
  std::optional<SysTime> deferred_;   // the daily time whose deferral was reported
  std::optional<SysTime> restarted_;  // the daily time whose restart was asked for
};

}  // namespace hv::watch
