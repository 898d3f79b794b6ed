// The program entry: picks the mode from the command line and runs it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

// The agent's version text.
std::string_view Version();

// The usage text printed for "help", "-h" and "--help".
std::string_view UsageText();

// Runs the program with the arguments after its name; returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace hv::app
