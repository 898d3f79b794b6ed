// The command-line half of "hv-agent boot": flags, the interrupt and the
// typed "stop", and the exit status of one boot run (boot/boot.h).
#pragma once

#include <string>
#include <vector>

namespace hv::app {

// Runs "hv-agent boot" with the arguments after "boot"; returns the exit
// status: 0 the server stopped, 1 any error, 2 a command-line error, 3 the
// recipe needs consent that --accept-eula did not give.
int BootMain(const std::vector<std::string>& args);

}  // namespace hv::app
