// What the machine has: physical memory, logical processors available to
// this process, the processor's model name, and the free space and volume of
// a path. Windows: GlobalMemoryStatusEx, the process affinity mask,
// GetDiskFreeSpaceExW and the path's drive. POSIX: sysconf, the scheduler
// affinity, statvfs (f_bavail · f_frsize) and the mount point that holds the
// path, read from /proc/self/mountinfo ("/", "/home", ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace hv::platform {

// Total physical memory in bytes. Errors name the call:
// "GlobalMemoryStatusEx: <system error>" on Windows, "sysconf: <...>" here.
Result<uint64_t> TotalPhysicalMemory();

// Logical processors this process may run on (at least 1).
int LogicalProcessors();

// The processor's model name ("" when unknown).
std::string CpuModel();

// Bytes free to the calling user on the volume holding `path` (an existing
// path); none when the query fails.
Result<uint64_t> FreeDiskBytes(const std::string& path);

// The volume that holds `path` (an existing path), as the user knows it: the
// drive ("D:") on Windows, "C:" when the path names none; the mount point
// ("/", "/home") on POSIX, "/" when it cannot be found.
std::string VolumeName(const std::string& path);

namespace internal {
// The mount point of /proc/self/mountinfo text `mountinfo` that holds the
// absolute, normalised `path`: the longest mount point that is the path or
// one of its parents; the later line wins between equal ones (a mount over a
// mount). Mount points are unescaped ("\040" is a space). "" when none holds it.
std::string MountPointFor(std::string_view mountinfo, std::string_view path);
// The processor's model name in /proc/cpuinfo text: the first non-empty
// "model name" (x86) or "Hardware" (some ARM kernels) value, trimmed.
std::string CpuModelFrom(std::string_view cpuinfo);
// A mountinfo field with its octal escapes ("\040", "\011", "\012", "\134") undone.
std::string UnescapeMountField(std::string_view field);
}  // namespace internal

}  // namespace hv::platform
