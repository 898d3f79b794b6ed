#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace hv::platform {
namespace {

class Env {
 public:
  explicit Env(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~Env() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  void set(const char* v) {
    if (v) {
      setenv(name_, v, 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, RootChosenInOrder) {
  Env pd("ProgramData"), xdg("XDG_DATA_HOME"), home("HOME");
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_dir);
    pd.set(c.program_data);
    xdg.set(c.xdg);
    home.set(c.home);
    EXPECT_EQ(agent_data_dir().string(), c.data_dir);
    EXPECT_EQ(default_config_path().string(), c.config);
    EXPECT_EQ(default_runtimes_dir().string(), c.runtimes);
  }
}

TEST(Paths, HostNameIsKnown) { EXPECT_FALSE(host_name().empty()); }

}  // namespace
}  // namespace hv::platform
