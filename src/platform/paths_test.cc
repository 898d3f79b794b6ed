/*
 * Checks how the data directory, the config path and the runtimes directory follow from
 * environment variables. Each table row sets the variables first and then calls the three path
 * functions, which must read the environment afresh on each call for the later rows to pass. The
 * platform decides which table is built; the host name check runs on both.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/scoped_env.h"

namespace hv::platform {
namespace {

using testing::ScopedEnv;

#if defined(_WIN32)
// %ProgramData%\Halvorn, "." without ProgramData. (Set here within the test
// process, where the C runtime's copy is what the agent reads; under Wine a
// child process's ProgramData comes from the prefix's registry whatever its
// parent's environment says.)
TEST(Paths, ProgramDataOrTheWorkingDirectory) {
  ScopedEnv pd("ProgramData");
  struct Case {
    const char* program_data;
    std::string data_dir, config, runtimes;
  } cases[] = {
      {"D:\\pd", "D:\\pd\\Halvorn", "D:\\pd\\Halvorn\\config.json", "D:\\pd\\Halvorn\\runtimes"},
      {"", ".", "config.json", "runtimes"},
      {nullptr, ".", "config.json", "runtimes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_dir);
    pd.Set(c.program_data);
    EXPECT_EQ(AgentDataDir().string(), c.data_dir);
    EXPECT_EQ(DefaultConfigPath().string(), c.config);
    EXPECT_EQ(DefaultRuntimesDir().string(), c.runtimes);
  }
}
#else
// An empty variable counts as unset: the second row passes over "" to XDG_DATA_HOME. With no root
// left, as in the last row, the file names stand bare, "config.json" and not "./config.json".
TEST(Paths, RootChosenInOrder) {
  ScopedEnv pd("ProgramData"), xdg("XDG_DATA_HOME"), home("HOME");
  struct Case {
    const char* program_data;
    const char* xdg;
    const char* home;
    std::string data_dir, config, runtimes;
  } cases[] = {
      {"/pd", "/xdg", "/home/u", "/pd/Halvorn", "/pd/Halvorn/config.json", "/pd/Halvorn/runtimes"},
      {"", "/xdg", "/home/u", "/xdg/Halvorn", "/xdg/Halvorn/config.json", "/xdg/Halvorn/runtimes"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/Halvorn",
       "/home/u/.local/share/Halvorn/config.json", "/home/u/.local/share/Halvorn/runtimes"},
      {nullptr, "", nullptr, ".", "config.json", "runtimes"},
  };
  // Every pass sets all three variables, so no row depends on the one before it or on the
  // machine's own environment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_dir);
    pd.Set(c.program_data);
    xdg.Set(c.xdg);
    home.Set(c.home);
    EXPECT_EQ(AgentDataDir().string(), c.data_dir);
    EXPECT_EQ(DefaultConfigPath().string(), c.config);
    EXPECT_EQ(DefaultRuntimesDir().string(), c.runtimes);
  }
}

#endif

TEST(Paths, HostNameIsKnown) { EXPECT_FALSE(HostName().empty()); }

}  // namespace
}  // namespace hv::platform
