#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "platform/windows/text_win.h"

namespace hv::platform {

std::optional<std::filesystem::path> DataRoot() {
  const wchar_t* pd = _wgetenv(L"ProgramData");
  if (pd == nullptr || *pd == L'\0') return std::nullopt;
  return std::filesystem::path(pd);
}

// The DNS host name of the machine itself (not a cluster's), as gethostname
// gives it elsewhere.
std::string HostName() {
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return "";
  return internal::Narrow(buf.data(), n);
}

}  // namespace hv::platform
