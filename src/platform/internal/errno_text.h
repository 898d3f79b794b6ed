// The text of an errno value as the agent's messages show it (POSIX only).
#pragma once

#include <string>

namespace hv::platform::internal {

// strerror's text with the capital of its first word lowered, as in
// "no such file or directory"; a name such as "EOF" keeps its capitals.
std::string ErrnoText(int err);

}  // namespace hv::platform::internal
