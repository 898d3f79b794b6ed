// Where the agent keeps its files. On Windows the data directory is
// %ProgramData%\Halvorn; elsewhere $ProgramData/Halvorn when that is set (so
// tests and packagers can point it anywhere), else the XDG data home's
// Halvorn. Without any of these the working directory stands in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace hv::platform {

// The folder that holds "Halvorn", when the environment names one.
std::optional<std::filesystem::path> DataRoot();

// <root>/Halvorn, or "." when there is no root.
std::filesystem::path AgentDataDir();
// <root>/Halvorn/config.json, or "config.json".
std::filesystem::path DefaultConfigPath();
// <root>/Halvorn/runtimes, or "runtimes".
std::filesystem::path DefaultRuntimesDir();

// The machine's host name ("" when it cannot be read).
std::string HostName();

}  // namespace hv::platform
