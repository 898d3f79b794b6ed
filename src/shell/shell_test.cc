// The parts of the shell that need no display. The window itself is tested
// under Xvfb by tests/shell_e2e.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/internal/url_policy.h"
#include "support/temp_dir.h"

namespace hv::shell {
namespace {

TEST(BrowserUrlAllowed, HttpsAnywhereHttpOnlyToThisComputer) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://halvorn.com/link?code=ABCD-EFGH", true},
      {"HTTPS://Halvorn.com", true},
      {"https://[2001:db8::1]:8443/x", true},
      {"http://127.0.0.1:5173/?embed=1", true},
      {"http://127.8.9.10/", true},
      {"http://localhost:3000", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:8080/", true},
      {"http://halvorn.com/link", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://evil.example@127.0.0.1/", true},
      {"http://127.0.0.1.evil.example/", false},
      {"http://128.0.0.1/", false},
      // Only the four-part decimal form is an address; the short and octal
      // forms some resolvers take are names here, and names are not trusted.
      {"http://127.1/", false},
      {"http://0127.0.0.1/", false},
      {"http://127.0.0.256/", false},
      {"http://127.0.0.1./", false},
      {"http://127.00.0.1/", false},
      {"http://[::2]/", false},
      {"https://", false},
      {"https:///path", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"halvorn.com", false},
      {"", false},
      {"https://halvorn.com/a b", false},
      {"https://halvorn.com/\n", false},
      {"-https://halvorn.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::BrowserUrlAllowed(c.url), c.allowed) << c.url;
  }
}

// Holds only while no Run in this process has a window, since these calls answer differently once
// one does.
TEST(Shell, WithoutAWindowNothingRunsAndCallsSayNotConfigured) {
  EXPECT_FALSE(Running());
  EXPECT_FALSE(RequestQuit()) << "no shell: the caller exits by itself";
  EXPECT_EQ(OpenUrl("https://halvorn.com/").message(), kNotConfigured);

  const bridge::Methods methods = WindowMethods();
  ASSERT_EQ(methods.size(), 4u);
  for (const char* name : {"Minimise", "ToggleMaximise", "Hide", "StartDrag"}) {
    // The name is spelled out instead of built from kWindowMethodPrefix, so that a changed prefix,
    // which would break the page's calls, fails here.
    const std::string full = "hv-agent/agent/internal/ui/shell.Window." + std::string(name);
    auto it = methods.find(full);
    ASSERT_NE(it, methods.end()) << full;
    auto result = it->second(Context(), nlohmann::json::array());
    ASSERT_FALSE(result.ok()) << full;
    EXPECT_EQ(result.error().message(), kNotConfigured) << full;
  }
}

TEST(Shell, RunWithoutItsToolkitModuleSaysWhy) {
  hv::testing::TempDir tmp("hv-shell");
  const std::filesystem::path text = tmp / "not-a-module.so";
  hv::testing::PutFile(text, "not a shared object\n");
  struct Case {
    std::string path;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"/nonexistent/hv-agent-shell.so", "shell: the desktop module hv-agent-shell.so is not installed"},
      {text.string(), "shell: load " + text.string() + ": "},
      {"/lib/x86_64-linux-gnu/libm.so.6",
       "shell: /lib/x86_64-linux-gnu/libm.so.6 is not a desktop module of this agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    UseModule(c.path);
    Error err = shell::Run({.logger = {},
                            .version = "1.0.0",
                            .start_url = "http://127.0.0.1:1/",
                            .on_start = {},
                            .next_url = {}});
    EXPECT_EQ(err.message().substr(0, c.want_prefix.size()), c.want_prefix) << err.message();
    EXPECT_FALSE(Running());
    EXPECT_FALSE(RequestQuit());
  }
}

TEST(Shell, RunWithoutADisplayFailsAndFreesTheShell) {
  UseModule(HV_SHELL_MODULE);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  Error err = shell::Run(
      {.logger = {}, .version = "1.0.0", .start_url = "http://127.0.0.1:1/", .on_start = {}, .next_url = {}});
  EXPECT_EQ(err.message(), "shell: cannot open the display");
  EXPECT_FALSE(Running());
  // The failed Run gave the shell back: the next one fails the same way
  // rather than "already running".
  EXPECT_EQ(shell::Run({}).message(), "shell: cannot open the display");
}

}  // namespace
}  // namespace hv::shell
