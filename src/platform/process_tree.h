// Running a helper program to its end as the root of a process tree of its
// own, for tools that start programs of their own (SteamCMD's launcher starts
// the real program): cancelling ends the whole tree, and so does the
// program's own end, so that nothing it left behind keeps running or keeps
// its output open. POSIX: a process group of its own. Windows: a job object
// the process is placed in before it runs.
//
// This header stays free of third-party includes (MinGW syntax check).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace hv::platform {

struct TreeOutcome {
  int exit_code = -1;
  Error error;  // the program could not be started or waited for, or was cancelled
};

// Runs `program` with `args` in the program's own directory, standard input
// empty, standard output and standard error both handed to `output` in
// pieces as they come (may be empty: discarded), and waits for its end. A
// normal exit gives (code, no error); an end by a POSIX signal (-1, no
// error); a start or wait failure (-1, error); a cancel (-1, the context's
// error).
TreeOutcome RunProcessTree(const Context& ctx, const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::function<void(std::string_view)>& output);

}  // namespace hv::platform
