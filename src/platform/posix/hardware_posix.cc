// Linux: memory from sysconf, processors from the scheduler affinity, free
// space from statvfs, the volume from /proc/self/mountinfo, the model from
// /proc/cpuinfo.
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/errno_text.h"
#include "platform/hardware.h"

namespace hv::platform {

namespace {

// A file that cannot be opened reads as "", which the parsers below accept.
std::string ReadWhole(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string_view> Fields(std::string_view line) {
  // The views point into the caller's line and must not outlive it. Runs of spaces yield no empty
  // fields.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Whether `mount` is `path` or one of its parents.
bool Holds(std::string_view mount, std::string_view path) {
  // The root needs its own case: the test below would look for a slash at index 1, where "/home"
  // has an 'h'.
  if (mount == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, mount.size()) != mount) return false;
  // The match must end at a path boundary: "/home" does not hold "/homework", whose character at
  // index 5 is 'w'.
  return path.size() == mount.size() || path[mount.size()] == '/';
}

}  // namespace

namespace internal {

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash; otherwise it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view oct = field.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For \040 this is 0 | 4 << 3 | 0 = 32, a space.
        out += static_cast<char>(((oct[0] - '0') << 6) | ((oct[1] - '0') << 3) | (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::string CpuModelFrom(std::string_view cpuinfo) {
  std::istringstream in{std::string(cpuinfo)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0 && line.rfind("Hardware", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // If the value was all blanks it is empty by now, and npos + 1 wraps to 0, so the erase is
    // still valid.
    value.erase(value.find_last_not_of(" \t") + 1);
    if (!value.empty()) return value;
  }
  return "";
}

std::string MountPointFor(std::string_view mountinfo, std::string_view path) {
  std::string best;
  bool found = false;
  while (!mountinfo.empty()) {
    const size_t nl = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, nl);
    // Without a line feed the rest of the text is the last line, and removing all of it ends the
    // loop.
    mountinfo.remove_prefix(nl == std::string_view::npos ? mountinfo.size() : nl + 1);
    // id parent major:minor root mount-point options ...
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 5) continue;
    std::string mount = UnescapeMountField(fields[4]);
    if (!Holds(mount, path)) continue;
    // The longest mount wins: for /home/ann both "/" and "/home" hold the path, and 5 characters
    // beat 1.
    if (!found || mount.size() >= best.size()) {
      best = std::move(mount);
      found = true;
    }
  }
  return best;
}

}  // namespace internal

Result<uint64_t> TotalPhysicalMemory() {
  // sysconf also returns -1 for an unknown value without touching errno, so a stale errno would be
  // reported as the cause.
  errno = 0;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) {
    return Error("sysconf: " + (errno != 0 ? ErrnoText(errno) : std::string("physical memory unknown")));
  }
  // Both factors are widened first, since the product may not fit a 32-bit long.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

int LogicalProcessors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Counts the processors this process may run on, which can be fewer than are online. The call
  // fails when the kernel's mask is larger than cpu_set_t; the online count then serves, and 1 is
  // the floor.
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    const int n = CPU_COUNT(&cpus);
    if (n > 0) return n;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

std::string CpuModel() { return internal::CpuModelFrom(ReadWhole("/proc/cpuinfo")); }

Result<uint64_t> FreeDiskBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Error("statvfs " + path + ": " + ErrnoText(errno));
  // f_bavail leaves out blocks reserved for privileged users, and it is counted in units of
  // f_frsize, not f_bsize.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::string VolumeName(const std::string& path) {
  std::error_code ec;
  // Symbolic links are resolved so that the target's volume is found, not the link's. The weak
  // form accepts a path whose last parts do not exist yet.
  std::filesystem::path abs = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) abs = std::filesystem::path(path).lexically_normal();
  std::string mount = internal::MountPointFor(ReadWhole("/proc/self/mountinfo"), abs.string());
  return mount.empty() ? "/" : mount;
}

}  // namespace hv::platform
