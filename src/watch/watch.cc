#include "watch/watch.h"

#include <algorithm>
#include <ctime>

#include "platform/local_time.h"

namespace hv::watch {

bool HangWatchdog::Observe(SysTime now, bool watched, bool answered, std::chrono::nanoseconds timeout) {
  if (!watched) {
    since_.reset();
    return false;
  }
  if (answered) {
    armed_ = true;
    since_ = now;
    return false;
  }
  if (!armed_) return false;
  if (!since_) {
    since_ = now;  // the silence counts from the end of the pause
    return false;
  }
  if (timeout <= std::chrono::nanoseconds::zero() || now - *since_ < timeout) return false;
  since_.reset();
  return true;
}

std::chrono::nanoseconds HangWatchdog::Silence(SysTime now) const {
  if (!since_) return std::chrono::nanoseconds::zero();
  return std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(now - *since_));
}

std::optional<SysTime> NextBackupDue(std::optional<SysTime> newest_archive, std::optional<SysTime> last_skip,
                                     std::chrono::nanoseconds every) {
  if (every <= std::chrono::nanoseconds::zero()) return std::nullopt;
  std::optional<SysTime> last = newest_archive;
  if (last_skip && (!last || *last_skip > *last)) last = last_skip;
  if (!last) return SysTime::min();
  return *last + std::chrono::duration_cast<SysTime::duration>(every);
}

SysTime LatestDailyAt(SysTime t, int minute_of_day) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm = platform::ToLocalTime(secs).tm;
  tm.tm_hour = minute_of_day / 60;
  tm.tm_min = minute_of_day % 60;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  SysTime at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  if (at > t) {
    // Yesterday's: one day back in the calendar, so that a change of
    // daylight saving time keeps the wall-clock time.
    tm.tm_mday -= 1;
    tm.tm_hour = minute_of_day / 60;
    tm.tm_min = minute_of_day % 60;
    tm.tm_isdst = -1;
    at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  return at;
}

RestartStep DailyRestart::Tick(SysTime now, int minute_of_day, std::chrono::minutes max_defer, bool online,
                               SysTime started_at, int64_t players) {
  constexpr std::chrono::minutes kLead{kRestartWarnings[0]};
  const SysTime daily = LatestDailyAt(now + kLead, minute_of_day);
  if (!online || now > daily + max_defer || started_at >= daily - kLead) return {};
  const SysTime deadline = daily + max_defer;
  // The moment the players are told about: the daily time until it has
  // come, then the end of the deferral.
  SysTime target = daily;
  if (now >= daily) {
    if (players <= 0 || now >= deadline) {
      // One try a day: a restart that failed is not tried on every tick.
      if (restarted_ == daily) return {};
      restarted_ = daily;
      return {RestartStep::Kind::kRestart, 0, now};
    }
    target = deadline;
    if (deferred_ != daily) {
      deferred_ = daily;
      return {RestartStep::Kind::kDefer, 0, deadline};
    }
  }
  // The latest warning whose moment has come and that was not given yet;
  // earlier ones missed are not given late.
  for (int minutes : {1, 5, 10}) {
    if (now < target - std::chrono::minutes(minutes)) continue;
    if (!announced_.emplace(target, minutes).second) return {};
    return {RestartStep::Kind::kAnnounce, minutes, target};
  }
  return {};
}

}  // namespace hv::watch
