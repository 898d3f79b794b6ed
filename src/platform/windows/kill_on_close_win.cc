// Windows: a job object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE holding the
// relay client. The agent keeps the job handle while the client runs; when
// the agent ends for any reason Windows closes it and the job ends the
// client and every process the client started.
#include <windows.h>

#include <string>

#include "platform/kill_on_close.h"
#include "platform/windows/text_win.h"

namespace hv::platform {

namespace {

using internal::LastError;

class WinJob final : public KillOnCloseJob {
 public:
  explicit WinJob(HANDLE job) : job_(job) {}
  ~WinJob() override { ::CloseHandle(job_); }

 private:
  HANDLE job_;
};

}  // namespace

Result<std::unique_ptr<KillOnCloseJob>> AssignKillOnCloseJob(std::int64_t pid) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return Wrap(LastError(), "CreateJobObject: ");

  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};  // 144 bytes on 64-bit Windows
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    Error e = Wrap(LastError(), "SetInformationJobObject: ");
    ::CloseHandle(job);
    return e;
  }
  HANDLE process = ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    Error e = Wrap(LastError(), "OpenProcess(" + std::to_string(pid) + "): ");
    ::CloseHandle(job);
    return e;
  }
  const BOOL assigned = ::AssignProcessToJobObject(job, process);
  Error assign_error = assigned ? Error() : Wrap(LastError(), "AssignProcessToJobObject: ");
  ::CloseHandle(process);
  if (!assigned) {
    ::CloseHandle(job);
    return assign_error;
  }
  return std::unique_ptr<KillOnCloseJob>(new WinJob(job));
}

}  // namespace hv::platform
