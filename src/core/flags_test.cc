/*
 * Tests the flag parser through one fixed set of two strings, a boolean and an integer. ParseFlags
 * builds the set, parses the arguments and returns outcome, diagnostics, values and leftovers
 * together. Two tables cover accepted and refused forms, and a last test compares the whole help
 * listing. A changed flag or default in ParseFlags therefore changes expectations in several
 * tests.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

namespace hv {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string diag;
  std::string config, mode;
  bool headless = false;
  int64_t port = 0;
  std::vector<std::string> rest;
};

Parsed ParseFlags(std::vector<std::string> args) {
  // The flag set points into p, so parsing must be over before p is returned.
  Parsed p;
  FlagSet fs("hv-agent");
  fs.AddString("config", &p.config, "C:\\ProgramData\\Halvorn\\config.json", "path to config.json");
  fs.AddString("mode", &p.mode, "", "override mode: selfhost | managed");
  fs.AddBool("headless", &p.headless, false, "run without the desktop shell");
  fs.AddInt("port", &p.port, 0, "port number");
  p.outcome = fs.Parse(args, &p.diag);
  // Copied, because args() refers to storage inside fs, which ends with this function.
  p.rest = fs.args();
  return p;
}

// Each row gives the full expected state, so flags not named in it must show their defaults. The
// rows for "--" and "-" differ in the leftovers: the first is dropped, the second is kept.
TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config, mode;
    bool headless;
    int64_t port;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "C:\\ProgramData\\Halvorn\\config.json", "", false, 0, {}},
      {{"-config", "a.json"}, "a.json", "", false, 0, {}},
      {{"--config=b.json", "-mode=managed"}, "b.json", "managed", false, 0, {}},
      {{"-config="}, "", "", false, 0, {}},
      {{"-headless"}, "C:\\ProgramData\\Halvorn\\config.json", "", true, 0, {}},
      {{"--headless=false", "-port", "-7"}, "C:\\ProgramData\\Halvorn\\config.json", "", false, -7, {}},
      // Parsing stops at the first non-flag; a bool takes no separate value.
      {{"-headless", "help", "-mode", "x"},
       "C:\\ProgramData\\Halvorn\\config.json",
       "",
       true,
       0,
       {"help", "-mode", "x"}},
      {{"-headless", "false"}, "C:\\ProgramData\\Halvorn\\config.json", "", true, 0, {"false"}},
      {{"--", "-mode", "x"}, "C:\\ProgramData\\Halvorn\\config.json", "", false, 0, {"-mode", "x"}},
      {{"-", "-mode"}, "C:\\ProgramData\\Halvorn\\config.json", "", false, 0, {"-", "-mode"}},
      {{"-mode", "-headless"}, "C:\\ProgramData\\Halvorn\\config.json", "-headless", false, 0, {}},
  };
  for (const auto& c : cases) {
    // Adds the row's arguments to a failure message, since the rows share the same checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = ParseFlags(c.args);
    // Ends the test on an unexpected outcome, as the values would then say little; the diagnostic
    // text is printed instead.
    ASSERT_EQ(p.outcome, FlagSet::Outcome::kOk) << p.diag;
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.headless, c.headless);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(FlagSet, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string first_line;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-config"}, FlagSet::Outcome::kError, "flag needs an argument: -config"},
      {{"-headless=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"-port", "12x"}, FlagSet::Outcome::kError, "invalid value \"12x\" for flag -port: parse error"},
      {{"---config"}, FlagSet::Outcome::kError, "bad flag syntax: ---config"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
      {{"-h"}, FlagSet::Outcome::kHelp, "Usage of hv-agent:"},
      {{"--help"}, FlagSet::Outcome::kHelp, "Usage of hv-agent:"},
      {{"-headless", "-help"}, FlagSet::Outcome::kHelp, "Usage of hv-agent:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = ParseFlags(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // The table holds the first line only: the message for an error, the usage heading for help.
    EXPECT_EQ(p.diag.substr(0, p.diag.find('\n')), c.first_line);
    // Errors print the usage below their message, so the listing must appear for both outcomes.
    EXPECT_NE(p.diag.find("  -headless\n    \trun without the desktop shell\n"), std::string::npos);
  }
}

// Covers the sort by name, as mode is added before headless, the missing type word of a boolean,
// and the defaults left out because they equal the zero text.
TEST(FlagSet, ListingLikeGo) {
  Parsed p = ParseFlags({"-h"});
  // Quoting doubles each backslash of the default and the C++ literal doubles it again, so one
  // backslash in the path is four here.
  EXPECT_EQ(p.diag,
            "Usage of hv-agent:\n"
            "  -config string\n"
            "    \tpath to config.json (default \"C:\\\\ProgramData\\\\Halvorn\\\\config.json\")\n"
            "  -headless\n"
            "    \trun without the desktop shell\n"
            "  -mode string\n"
            "    \toverride mode: selfhost | managed\n"
            "  -port int\n"
            "    \tport number\n");
}

}  // namespace
}  // namespace hv
