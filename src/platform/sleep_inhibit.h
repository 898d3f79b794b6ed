// Keeps the system from going to sleep while a hold is taken. Only system
// sleep is held off; the display may still turn off.
//
// Windows ties the request to the thread that made it, so one inhibitor is
// made, used and destroyed on one thread, and is not safe for concurrent
// use (hv::power's keeper owns one on a thread of its own).
#pragma once

#include <memory>

#include "core/error.h"

namespace hv::platform {

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // Takes the hold; taking it again while held changes nothing.
  virtual Error Hold() = 0;
  // Gives the hold back; without one, nothing happens.
  virtual Error release() = 0;
};

// Windows: SetThreadExecutionState. Linux: a systemd-logind "sleep:idle"
// inhibitor lock taken over D-Bus, kept as long as its descriptor is open.
// Destroying the inhibitor gives back a hold it still has.
std::unique_ptr<SleepInhibitor> NewSleepInhibitor();

}  // namespace hv::platform
