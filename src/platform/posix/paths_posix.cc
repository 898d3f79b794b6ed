/*
 * Picks a data directory from the environment and asks the system for the host name, keeping no
 * state between calls.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/paths.h"

namespace hv::platform {

namespace {
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  // Set but empty counts as unset, so DataRoot moves on to its next choice.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}
}  // namespace

std::optional<std::filesystem::path> DataRoot() {
  if (auto pd = Env("ProgramData")) return std::filesystem::path(*pd);
  if (auto xdg = Env("XDG_DATA_HOME")) return std::filesystem::path(*xdg);
  if (auto home = Env("HOME")) return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so even a cut-off name is terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace hv::platform
