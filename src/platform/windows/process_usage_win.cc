// Windows: GetProcessTimes (user + kernel) and GetProcessMemoryInfo (the
// working set) on a handle opened for limited query.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// psapi.h needs the types of windows.h first.
#include <psapi.h>

#include <string>

#include "platform/process.h"
#include "platform/process_usage.h"
#include "platform/windows/text_win.h"

namespace hv::platform {

namespace {

constexpr DWORD kUsageAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

std::chrono::nanoseconds FromTicks(const FILETIME& t) {
  const ULONGLONG ticks = (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ticks) * 100);  // 100 ns units
}

}  // namespace

Result<ProcessUsage> SampleProcessUsage(std::int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return kErrProcessNotFound;
  const std::string prefix = "process usage " + std::to_string(pid) + ": ";
  HANDLE h = ::OpenProcess(kUsageAccess, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return kErrProcessNotFound;
    return Wrap(internal::WinError(err), prefix);
  }
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return kErrProcessNotFound;  // ended
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(h, &created, &exited, &kernel, &user)) {
    return Wrap(internal::WinError(::GetLastError()), prefix + "GetProcessTimes: ");
  }
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (!::GetProcessMemoryInfo(h, &memory, sizeof memory)) {
    return Wrap(internal::WinError(::GetLastError()), prefix + "GetProcessMemoryInfo: ");
  }
  ProcessUsage usage;
  usage.cpu_time = FromTicks(kernel) + FromTicks(user);
  usage.resident_bytes = memory.WorkingSetSize;
  return usage;
}

}  // namespace hv::platform
