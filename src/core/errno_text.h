// The text of an errno value as the agent's messages show it.
#pragma once

#include <string>

namespace hv {

// The system's text for `err` with the capital of its first word lowered, as
// in "no such file or directory"; a word all in capitals keeps them.
std::string ErrnoText(int err);

}  // namespace hv
