// The execution state of the calling thread: ES_CONTINUOUS |
// ES_SYSTEM_REQUIRED keeps the system awake until the same thread sets
// ES_CONTINUOUS alone (or ends).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <memory>

#include "platform/sleep_inhibit.h"

namespace hv::platform {
namespace {

class ExecutionStateInhibitor : public SleepInhibitor {
 public:
  ~ExecutionStateInhibitor() override {
    if (held_) SetThreadExecutionState(ES_CONTINUOUS);
  }

  Error Hold() override {
    if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
      return Error("power: SetThreadExecutionState failed");
    }
    held_ = true;
    return Error();
  }

  Error release() override {
    if (SetThreadExecutionState(ES_CONTINUOUS) == 0) return Error("power: SetThreadExecutionState failed");
    held_ = false;
    return Error();
  }

 private:
  bool held_ = false;
};

}  // namespace

std::unique_ptr<SleepInhibitor> NewSleepInhibitor() { return std::make_unique<ExecutionStateInhibitor>(); }

}  // namespace hv::platform
