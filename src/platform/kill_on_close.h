// Tying a started process to the agent's life, for helper programs that must
// never outlive it (the relay client).
//
// Windows: a job object with kill-on-close; the agent holds its handle while
// the process runs, and when the agent ends for any reason Windows closes the
// handle and the job ends the process and everything it started. Linux: the
// death signal armed at start (LaunchOptions::kill_with_agent) already does
// this, so there is no job and the result is null.
//
// This header stays free of third-party includes (MinGW syntax check).
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "core/result.h"

namespace hv::platform {

// Closing the job (destroying the object) while the process still runs ends
// it.
class KillOnCloseJob {
 public:
  virtual ~KillOnCloseJob() = default;
  KillOnCloseJob(const KillOnCloseJob&) = delete;
  KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;

 protected:
  KillOnCloseJob() = default;
};

// Places process `pid` in a new kill-on-close job. Errors (Windows):
// "CreateJobObject: %w", "SetInformationJobObject: %w", "OpenProcess(%d): %w",
// "AssignProcessToJobObject: %w". Linux: always null, never an error.
Result<std::unique_ptr<KillOnCloseJob>> AssignKillOnCloseJob(std::int64_t pid);

}  // namespace hv::platform
