// Keeping the PC awake while game servers run. A Tracker counts the servers
// whose state needs the PC awake and switches one system-wide hold through a
// Keeper only when the first one arrives and when the last one leaves.
//
//   hv::power::Tracker tracker(nullptr, logger);  // the system keeper
//   tracker->Set(event.server_id, hv::power::IsAwakeState(event.state));
//   ...
//   tracker->ReleaseAll();
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "platform/sleep_inhibit.h"

namespace hv::power {

// Whether a server in this state word keeps the PC awake: "installing",
// "starting", "online", "stopping" and "crashed" do; "stopped",
// "crashlooping" and any other word do not.
bool IsAwakeState(std::string_view state);

// Takes and gives back the system-wide hold.
class Keeper {
 public:
  virtual ~Keeper() = default;
  virtual Error Hold() = 0;
  virtual Error Release() = 0;
};

// The operating system's keeper: one thread of its own owns the platform's
// sleep inhibitor (the Windows request belongs to the thread that made it)
// and serves Hold and Release one at a time, in the order they came; each
// call waits for its answer. Destroying the keeper ends the thread, which
// gives back a hold still taken.
std::shared_ptr<Keeper> NewSystemKeeper();
// The same, with the inhibitor made by `make` on the keeper's thread.
std::shared_ptr<Keeper> NewSystemKeeper(std::function<std::unique_ptr<platform::SleepInhibitor>()> make);

class Tracker {
 public:
  // A null keeper means a new system keeper; no logger means the process's
  // default logger. Records carry component=power.
  explicit Tracker(std::shared_ptr<Keeper> keeper = nullptr,
                   std::optional<log::Logger> logger = std::nullopt);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Records whether the server wants the PC awake and takes or gives back
  // the hold when that changes the answer. An empty id is ignored.
  void Set(std::string_view server_id, bool wants_awake);
  // Forgets every server and gives back the hold if it is taken.
  void ReleaseAll();

 private:
  void Reconcile();  // with mu_ held

  std::shared_ptr<Keeper> keeper_;
  log::Logger logger_;
  // Held across the keeper's call, so that holds and releases reach the
  // system in the order the transitions happened.
  std::mutex mu_;
  std::set<std::string, std::less<>> awake_;
  bool held_ = false;
};

}  // namespace hv::power
