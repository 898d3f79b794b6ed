// The agent program driven as a whole process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/entry.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using testing::RunOptions;
using testing::RunResult;

// Runs the agent binary as a child process and compares its exit status, standard output and
// standard error with expected text. A test writes any configuration it needs under data_, then
// calls Agent, which adds the binary's path and the environment and returns a RunResult.
// GoogleTest builds a new fixture for each test, so files written by one are not there for the
// next.
const char kUsage[] =
    "hv-agent \xE2\x80\x94 the Halvorn Windows agent\n"
    "\n"
    "Usage:\n"
    "  hv-agent [flags]            run the desktop shell (tray + window)\n"
    "  hv-agent boot [flags]       UI-less local boot: install a recipe and run\n"
    "                              the server, console on stdout (Day 9-10)\n"
    "  hv-agent -version           print the version\n"
    "\n"
    "Run \"hv-agent boot -h\" for boot flags.\n";

class Entry : public ::testing::Test {
 protected:
  // Defaults only fill gaps: emplace leaves an existing entry alone, so a test's own value for
  // either variable wins, and a cwd it has set is kept.
  RunResult Agent(std::vector<std::string> args, RunOptions opts = {}) {
    args.insert(args.begin(), HV_AGENT_BIN);
    opts.env.emplace("ProgramData", data_.string());
    opts.env.emplace("SENTRY_DSN", std::nullopt);
    if (opts.cwd.empty()) opts.cwd = data_.string();
    return testing::Run(args, opts);
  }
  testing::TempDir tmp_{"hv-e2e"};
  // Must stay below tmp_: members are initialised in declaration order, and this one reads
  // tmp_.Path().
  fs::path data_ = tmp_.Path();
};

TEST_F(Entry, HelpPrintsUsageByteForByte) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"help"}, {"-h"}, {"--help"}, {"help", "extra"}}) {
    SCOPED_TRACE(args.front());
    RunResult r = Agent(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Entry, VersionPrintsOnlyTheVersion) {
  // An unreadable configuration proves that none is read.
  fs::create_directories(data_ / "Halvorn" / "config.json");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-version"}, {"--version"}, {"-version=true"}}) {
    RunResult r = Agent(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(app::Version()) + "\n");
    EXPECT_EQ(r.err, "");
  }
  // The loop compares the program with the app::Version() linked into this test, so both could
  // change together; the literal pins the value.
  EXPECT_EQ(app::Version(), "0.1.0-beta.2");
}

TEST_F(Entry, FlagErrorsEndWithStatusTwo) {
  RunResult r = Agent({"-nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -nope\n")) << r.err;
  EXPECT_NE(r.err.find("  -headless\n    \trun without the desktop shell\n"), std::string::npos);
  EXPECT_NE(r.err.find("  -config string\n    \tpath to config.json (default "), std::string::npos);
}

TEST_F(Entry, ConfigNotJsonEndsWithStatusOne) {
  fs::create_directories(data_ / "Halvorn");
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the agent starts.
  std::ofstream(data_ / "Halvorn" / "config.json") << "this is not json";
  RunResult r = Agent({"-headless"});
  EXPECT_EQ(r.status, 1);
  std::string cfg = (data_ / "Halvorn" / "config.json").string();
  // Matched only up to the colon after the path, leaving the parser's own wording free.
  EXPECT_NE(r.err.find("level=ERROR msg=\"config load failed\" err=\"parse config " + cfg + ": "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("hv-agent starting"), std::string::npos);
}

TEST_F(Entry, HeadlessWithoutDeviceEndsWithStatusZero) {
  fs::path cfg = data_ / "custom.json";
  std::ofstream(cfg) << R"({"gateway_addr":"127.0.0.1:1","mode":""})";
  // The trailing "help" follows flags, so it does not bring up the usage text as a leading one
  // does.
  RunResult r = Agent({"-headless", "-config", cfg.string(), "help"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // ASSERT ends the test on a wrong count, because lines[0] to lines[5] are indexed below.
  ASSERT_EQ(lines.size(), 6u) << r.err;
  // Group 1 is the time zone and group 2 everything after msg=, so the checks compare m[2] and
  // leave the time out.
  static const std::regex kLine(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg=(.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[2].str(), "\"hv-agent starting\" version=0.1.0-beta.2 mode=\"\" config=" + cfg.string());
  // The update checker runs in every agent mode.
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
  EXPECT_EQ(m[2].str(),
            "\"update checker starting\" manifest=https://downloads.halvorn.com/agent/linux/manifest.json "
            "channel=stable version=0.1.0-beta.2");
  // The page bridge starts in every agent mode.
  ASSERT_TRUE(std::regex_match(lines[2], m, kLine)) << lines[2];
  // On a loopback address of its own, not on 127.0.0.1.
  EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(R"("bridge listening" addr=127\.\d+\.\d+\.\d+:\d+)")))
      << lines[2];
  EXPECT_FALSE(m[2].str().starts_with("\"bridge listening\" addr=127.0.0.1:")) << lines[2];
  ASSERT_TRUE(std::regex_match(lines[3], m, kLine)) << lines[3];
  EXPECT_EQ(m[2].str(),
            "\"device link required: no stored device token; link this PC from the agent UI (Settings > Link "
            "this PC). Servers run locally either way; the dashboard stays dark until linked.\"");
  // A host without a window learns how to link from the terminal, once.
  ASSERT_TRUE(std::regex_match(lines[4], m, kLine)) << lines[4];
  EXPECT_EQ(m[2].str(),
            "\"to link this PC from a terminal, run: hv-agent link (then start the agent again)\"");
  ASSERT_TRUE(std::regex_match(lines[5], m, kLine)) << lines[5];
  EXPECT_EQ(m[2].str(), "\"hv-agent exiting (headless and not linked: nothing to do)\"");

  // The file still holds an empty mode, so mode=managed in the log shows the flag overriding it.
  RunResult managed = Agent({"-headless", "-mode", "managed", "-config", cfg.string()});
  EXPECT_EQ(managed.status, 0);
  EXPECT_NE(managed.err.find(" mode=managed "), std::string::npos) << managed.err;
}

TEST_F(Entry, DefaultConfigPathFollowsProgramData) {
  RunResult r = Agent({"-headless"});
  EXPECT_EQ(r.status, 0);
  // No config file exists in this test: that is not an error and gives mode selfhost, while the
  // explicit empty mode in custom.json stays empty.
  EXPECT_NE(r.err.find(" mode=selfhost config=" + (data_ / "Halvorn" / "config.json").string()),
            std::string::npos)
      << r.err;
}

TEST_F(Entry, DesktopWithoutShellFails) {
  RunOptions opts;
  opts.env.emplace("DISPLAY", std::nullopt);
  RunResult r = Agent({}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("level=ERROR msg=\"desktop shell failed\" err="), std::string::npos) << r.err;
}

}  // namespace
}  // namespace hv
