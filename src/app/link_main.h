// "hv-agent link" and "hv-agent unlink": link this PC to an account from a
// terminal (for hosts without a window) and remove the link again.
#pragma once

#include <string>
#include <vector>

namespace hv::app {

// Runs "hv-agent link" with the arguments after "link"; returns the exit
// status: 0 linked, 1 denied, expired or failed, 2 a command-line error,
// 130 cancelled by an interrupt.
int LinkMain(const std::vector<std::string>& args);

// Runs "hv-agent unlink": removes the token file. 0 done, 1 failed.
int UnlinkMain(const std::vector<std::string>& args);

}  // namespace hv::app
