/*
 * Finds the machine-wide data directory and the computer name; a failure shows as no value in the
 * first and as an empty string in the second.
 */
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/paths.h"

namespace hv::platform {

std::optional<std::filesystem::path> DataRoot() {
  const wchar_t* pd = _wgetenv(L"ProgramData");
  if (pd == nullptr || *pd == L'\0') return std::nullopt;
  return std::filesystem::path(pd);
}

std::string host_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return "";
  return std::filesystem::path(std::wstring(buf, n)).string();
}

}  // namespace hv::platform
