// Linux: the relay client is bound to the agent by PR_SET_PDEATHSIG at start
// (LaunchOptions::kill_with_agent); there is no job to create.
#include "platform/kill_on_close.h"

namespace hv::platform {

Result<std::unique_ptr<KillOnCloseJob>> AssignKillOnCloseJob(std::int64_t /*pid*/) {
  return std::unique_ptr<KillOnCloseJob>();
}

}  // namespace hv::platform
