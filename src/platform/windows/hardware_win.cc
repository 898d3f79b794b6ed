// Windows: GlobalMemoryStatusEx, the process affinity mask,
// GetDiskFreeSpaceExW, the path's drive and the processor name the system
// keeps in the registry.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bit>
#include <filesystem>
#include <string>

#include "platform/hardware.h"
#include "platform/windows/text_win.h"

namespace hv::platform {
namespace {

using internal::Narrow;
using internal::Widen;

}  // namespace

Result<uint64_t> TotalPhysicalMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;  // 64
  if (!::GlobalMemoryStatusEx(&status)) return Wrap(internal::LastError(), "GlobalMemoryStatusEx: ");
  return static_cast<uint64_t>(status.ullTotalPhys);
}

int LogicalProcessors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  // Counts the processors this process may run on, not those installed: a mask of 0xF gives 4 even
  // on a 16-processor machine. A zero mask can come back when the process has threads in several
  // processor groups, so it falls through to the system's count, with 1 as the floor.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    return std::popcount(static_cast<unsigned long long>(process_mask));
  }
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

std::string CpuModel() {
  wchar_t buf[256] = {};
  // The registry call takes this size in bytes and overwrites it with the size of the data.
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                     L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) {
    return "";
  }
  std::string name = Narrow(buf, ::wcsnlen(buf, sizeof buf / sizeof buf[0]));
  // For a name of nothing but spaces, the search returns npos and this erases everything. On the
  // next line npos + 1 wraps to 0, which is harmless on the then empty string.
  name.erase(0, name.find_first_not_of(' '));
  name.erase(name.find_last_not_of(' ') + 1);
  return name;
}

Result<uint64_t> FreeDiskBytes(const std::string& path) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(Widen(path).c_str(), &available, nullptr, nullptr)) {
    return Wrap(internal::LastError(), "GetDiskFreeSpaceExW: ");
  }
  return static_cast<uint64_t>(available.QuadPart);
}

std::string VolumeName(const std::string& path) {
  // "D:\\data" yields "D:", while a relative path has no root name and falls back to "C:".
  const std::filesystem::path root = std::filesystem::path(Widen(path)).root_name();
  if (root.empty()) return "C:";
  const std::wstring& w = root.native();
  return Narrow(w.c_str(), w.size());
}

}  // namespace hv::platform
