// The detached xdg-open launch shared by the package installer and the
// browser opener (POSIX only).
#pragma once

#include <string>

#include "core/error.h"

namespace hv::platform::internal {

// Runs xdg-open `target`, found on PATH, in a session of its own with its
// standard streams on /dev/null, through an intermediate process that leaves
// at once; returns once xdg-open has been exec'd (or failed to start).
Error XdgOpenDetached(const std::string& target);

}  // namespace hv::platform::internal
