// Runs a program to completion for a test: arguments, extra environment and
// standard input in; standard output, standard error and the exit status out.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hv::testutil {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  std::string stdin_data;
  std::string cwd;
  std::chrono::milliseconds timeout{60000};  // killed after this
};

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

}  // namespace hv::testutil
