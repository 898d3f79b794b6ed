/*
 * Checks the text of log records by collecting finished lines in memory. Each test logs through a
 * Captured, strips the varying time with WithoutTime and compares the rest exactly. Between them
 * they cover quoting, level filtering, the order of inherited attributes and the process default.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace hv::log {
namespace {

using namespace std::chrono_literals;

// The sink keeps a pointer to this object, so it must stay in place and outlive every logger that
// still writes to it.
struct Captured {
  std::vector<std::string> lines;
  Logger CapturingLogger(Level min = Level::kInfo) {
    return Logger([this](std::string_view l) { lines.emplace_back(l); }, min);
  }
};

// The record without its time, which the tests cannot fix.
std::string WithoutTime(const std::string& line) {
  // The pattern demands exactly three fraction digits and either Z or a numeric offset, so the
  // shape of the time is tested even though its value is not.
  static const std::regex kTimeRe(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");
  EXPECT_TRUE(std::regex_search(line, kTimeRe)) << line;
  return std::regex_replace(line, kTimeRe, "");
}

TEST(Logger, RecordShapeAndQuoting) {
  Captured c;
  Logger l = c.CapturingLogger();
  l.Info("hv-agent starting",
         {{"version", "0.1.0-beta.2"}, {"mode", ""}, {"config", "C:\\x y\\config.json"}});
  l.Warn("plain", {{"n", 42}, {"ok", true}, {"wait", 90s}, {"err", Error("read config x: boom")}});
  l.Error("tricky", {{"eq", "a=b"},
                     {"quote", "say \"hi\""},
                     {"ctl", "a\tb"},
                     {"back", "C:\\dir"},
                     {"utf", "caf\xC3\xA9"},
                     {"nbsp",
                      "a\xC2\xA0"
                      "b"}});
  // Must be fatal, because the checks below index into the lines.
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(
      WithoutTime(c.lines[0]),
      R"(level=INFO msg="hv-agent starting" version=0.1.0-beta.2 mode="" config="C:\\x y\\config.json")");
  EXPECT_EQ(WithoutTime(c.lines[1]),
            R"(level=WARN msg=plain n=42 ok=true wait=1m30s err="read config x: boom")");
  EXPECT_EQ(WithoutTime(c.lines[2]),
            "level=ERROR msg=tricky eq=\"a=b\" quote=\"say \\\"hi\\\"\" ctl=\"a\\tb\" back=C:\\dir "
            "utf=caf\xC3\xA9 nbsp=\"a\\u00a0b\"");
}

TEST(Logger, DebugDroppedAtInfo) {
  Captured c;
  Logger l = c.CapturingLogger();
  l.Debug("hidden");
  EXPECT_TRUE(c.lines.empty());
  EXPECT_FALSE(l.Enabled(Level::kDebug));
  Captured d;
  d.CapturingLogger(Level::kDebug).Debug("shown");
  ASSERT_EQ(d.lines.size(), 1u);
  EXPECT_EQ(WithoutTime(d.lines[0]), "level=DEBUG msg=shown");
}

TEST(Logger, ChildAddsAttributesBeforeRecordOnes) {
  Captured c;
  // The intermediate loggers are temporaries; the child's shared handler keeps the sink alive. The
  // second With appends to the prefix of the first, which fixes the order expected below.
  Logger child = c.CapturingLogger().With({{"component", "gwclient"}}).With({{"server", "s 1"}});
  child.Info("connected", {{"addr", "127.0.0.1:443"}});
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(WithoutTime(c.lines[0]),
            R"(level=INFO msg=connected component=gwclient server="s 1" addr=127.0.0.1:443)");
}

TEST(Logger, DefaultDropsUntilSet) {
  Logger none;
  none.Error("nothing happens");  // no sink: must not crash
  Captured c;
  SetDefault(c.CapturingLogger());
  DefaultLogger().Info("via default");
  // Also detaches the default from `c`, which is destroyed when the test ends.
  SetDefault(Logger());
  DefaultLogger().Info("dropped");
  ASSERT_EQ(c.lines.size(), 1u);
}

}  // namespace
}  // namespace hv::log
