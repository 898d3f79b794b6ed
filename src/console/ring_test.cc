#include "console/ring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "core/format.h"

namespace hv::console {
namespace {

using Texts = std::vector<std::string>;

Texts TextsOf(const std::vector<ConsoleLine>& lines) {
  Texts out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

// A text that does not parse fails the test without stopping it, so the caller goes on with
// whatever time is in t.
std::chrono::system_clock::time_point At(std::string_view text) {
  std::chrono::system_clock::time_point t;
  EXPECT_TRUE(ParseRfc3339(text, &t));
  return t;
}

// Runs the test in a fixed zone so that local times are known.
class InZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. An unset TZ is
    // kept as nullopt, so that TearDown can unset it again instead of setting it to an empty
    // string.
    old_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
    ::tzset();
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> old_;
};

TEST(Ring, CutsLinesAtLineFeeds) {
  ConsoleRing ring;
  EXPECT_EQ(ring.Write("abc"), 3u);
  // Without a line feed "abc" is only held back; the next write completes it to "abcdef".
  EXPECT_TRUE(ring.Replay().empty());
  EXPECT_EQ(ring.Write("def\r\n"), 5u);
  // All carriage returns right before the line feed are dropped, so this gives "x". The one inside
  // "a\rb" below stays.
  EXPECT_EQ(ring.Write("x\r\r\n"), 4u);
  // Empty lines count as consumed bytes but add nothing to the ring, and neither does a lone
  // "\r\n".
  EXPECT_EQ(ring.Write("\n\n"), 2u);
  EXPECT_EQ(ring.Write("\r\n"), 2u);
  EXPECT_EQ(ring.Write("a\rb\none\ntwo\nta"), 14u);
  EXPECT_EQ(ring.Write("il"), 2u);
  EXPECT_EQ(TextsOf(ring.Replay()), (Texts{"abcdef", "x", "a\rb", "one", "two"}));
  // The "ta" and "il" of two earlier writes become one line only now.
  ring.Write("\n");
  EXPECT_EQ(TextsOf(ring.Replay()).back(), "tail");
}

// Output that sends no line feed cannot grow the ring's pending line without
// bound: at kMaxConsoleLine bytes the line is passed on, and the rest of it,
// up to its line feed, is dropped (the launcher's rule for long lines).
TEST(Ring, CutsALineAtTheConsoleLimit) {
  constexpr std::size_t kMax = platform::kMaxConsoleLine;
  const std::string chunk(kMax, 'y');
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    Texts want_before_end;  // after all writes but the last
    Texts want;
  };
  const Case cases[] = {
      {"never a line feed", {chunk, chunk, chunk, chunk, "rest\nnext\n"}, {chunk}, {chunk, "next"}},
      {"exactly the limit", {std::string(kMax, 'x'), "\r\n"}, {}, {std::string(kMax, 'x')}},
      {"one byte over in one write",
       {"a\n", std::string(kMax + 1, 'x') + "\nok\n"},
       {"a"},
       {"a", std::string(kMax, 'x'), "ok"}},
      {"over across writes",
       {std::string(kMax - 1, 'x'), "ab", "c\nok\n"},
       {std::string(kMax - 1, 'x') + "a"},
       {std::string(kMax - 1, 'x') + "a", "ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Texts seen;
    ConsoleRing ring([&](const ConsoleLine& l) { seen.push_back(l.text); });
    for (std::size_t i = 0; i + 1 < c.writes.size(); ++i)
      EXPECT_EQ(ring.Write(c.writes[i]), c.writes[i].size());
    EXPECT_EQ(TextsOf(ring.Replay()), c.want_before_end);
    ring.Write(c.writes.back());
    EXPECT_EQ(TextsOf(ring.Replay()), c.want);
    EXPECT_EQ(seen, c.want);
  }
}

TEST(Ring, ClassifiesBySubstring) {
  struct Case {
    std::string text;
    Kind want;
  } cases[] = {
      {"[12:00:00] [Server thread/WARN]: Can't keep up!", Kind::kWarn},
      {"[Server thread/ERROR]: boom", Kind::kWarn},
      {"[main/FATAL]: dead", Kind::kWarn},
      {"[Server thread/INFO]: Done (3.2s)! For help, type \"help\"", Kind::kOk},
      {"Steve joined the game", Kind::kOk},
      {"[Server thread/ERROR]: Done (1s)", Kind::kWarn},
      {"a warn and an error, lower case", Kind::kPlain},
      {"[Server thread/warn]: lower", Kind::kPlain},
      {"done (", Kind::kPlain},
      {"", Kind::kPlain},
  };
  // The table also fixes precedence and case: an ERROR line that contains "Done (" is still kWarn,
  // while lower-case "warn" or "done (" matches nothing.
  for (const auto& c : cases) {
    ConsoleLine line = ClassifyLine(c.text, "01:02:03");
    EXPECT_EQ(line.kind, c.want) << c.text;
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.time, "01:02:03");
  }
  EXPECT_EQ(KindWord(Kind::kPlain), "");
  EXPECT_EQ(KindWord(Kind::kOk), "ok");
  EXPECT_EQ(KindWord(Kind::kWarn), "warn");
  EXPECT_EQ(KindWord(Kind::kSys), "sys");
}

TEST(Ring, KeepsTheLast500AndCallsBackInOrder) {
  // Just past full, and wrapped more than twice (lines of other lengths
  // take the slots of older ones).
  for (const int total : {501, 1234}) {
    SCOPED_TRACE(total);
    Texts seen;
    ConsoleRing ring([&](const ConsoleLine& l) { seen.push_back(l.text); });
    std::string burst;
    for (int i = 1; i <= total; ++i)
      burst += "line " + std::string(static_cast<size_t>(i % 7), '.') + std::to_string(i) + "\n";
    ring.Write(burst);
    auto kept = ring.Replay();
    ASSERT_EQ(kept.size(), 500u);
    for (int i = 0; i < 500; ++i) {
      const int n = total - 499 + i;
      ASSERT_EQ(kept[static_cast<size_t>(i)].text,
                "line " + std::string(static_cast<size_t>(n % 7), '.') + std::to_string(n));
      if (i > 0) {
        ASSERT_EQ(kept[static_cast<size_t>(i)].seq, kept[static_cast<size_t>(i) - 1].seq + 1);
      }
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(total));
    EXPECT_EQ(seen.front(), "line .1");
    EXPECT_EQ(seen.back(), kept.back().text);
  }
}

// Lines that repeat each other within one second (the same time, kind and
// text) still differ by number, and a later ring goes on counting: a page
// that follows the console through a remount tells every line apart.
TEST(ConsoleRing, NumbersEveryLineOnceAcrossRings) {
  std::vector<uint64_t> seen;
  auto fixed = [] { return std::chrono::system_clock::time_point{}; };
  {
    ConsoleRing ring([&](const ConsoleLine& l) { seen.push_back(l.seq); }, fixed);
    ring.Write("same\nsame\n");
    ring.Push(Kind::kSys, "same");
    auto kept = ring.Replay();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].time, kept[1].time);
    EXPECT_EQ(kept[0].text, kept[1].text);
    EXPECT_NE(kept[0], kept[1]);
  }
  ConsoleRing next([&](const ConsoleLine& l) { seen.push_back(l.seq); }, fixed);
  next.Write("same\n");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_GT(seen[0], 0u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1) << i;
  EXPECT_EQ(next.Replay().front().seq, seen.back());
}

TEST_F(InZone, LinesCarryTheLocalTime) {
  auto now = At("2026-12-16T19:07:05.9Z");
  ConsoleRing ring({}, [&] { return now; });
  ring.Write("[Server thread/INFO]: Done (1.0s)!\n");
  now += std::chrono::seconds(1);
  ring.Push(Kind::kSys, "");
  ring.Push(Kind::kWarn, "Done (");  // pushed lines are not classified
  auto lines = ring.Replay();
  ASSERT_EQ(lines.size(), 3u);
  const uint64_t first = lines[0].seq;
  EXPECT_EQ(lines[0], (ConsoleLine{"21:07:05", Kind::kOk, "[Server thread/INFO]: Done (1.0s)!", first}));
  EXPECT_EQ(lines[1], (ConsoleLine{"21:07:06", Kind::kSys, "", first + 1}));
  EXPECT_EQ(lines[2].kind, Kind::kWarn);
  EXPECT_EQ(ToJson(lines[0]).dump(),
            R"({"time":"21:07:05","kind":"ok","text":"[Server thread/INFO]: Done (1.0s)!","seq":)" +
                std::to_string(first) + "}");
  EXPECT_EQ(ToJson(ConsoleLine{"21:07:05", Kind::kPlain, "x"}).dump(),
            R"({"time":"21:07:05","kind":"","text":"x"})");
  EXPECT_EQ(ConsoleTime(At("2026-12-16T22:00:00Z")), "00:00:00");
}

// The ring as the console writer of a real process: its output, cut by the
// platform's reader, arrives as lines.
TEST(Ring, ReadsARealProcess) {
  ConsoleRing ring;
  platform::LaunchOptions opts;
  opts.exe = "/bin/sh";
  // The pause splits "two halves" over two writes, the blank line must vanish, and the last text
  // has no line feed yet is expected as a line once Wait has returned.
  opts.args = {"-c",
               "printf 'one\\r\\n'; printf 'two'; sleep 0.05; printf ' halves\\n\\n'; "
               "echo '[Server thread/WARN]: hot' >&2; printf 'no line feed'"};
  opts.output = ring.Writer();
  auto child = platform::Child::Start(opts);
  ASSERT_TRUE(child.ok()) << child.error().message();
  Error end;
  ASSERT_TRUE((*child)->Wait(std::stop_token(), &end));
  EXPECT_FALSE(end) << end.message();
  auto lines = ring.Replay();
  EXPECT_EQ(TextsOf(lines), (Texts{"one", "two halves", "[Server thread/WARN]: hot", "no line feed"}));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].kind, Kind::kWarn);
}

TEST(Ring, WritersAndPushersFromManyThreads) {
  // Atomic, so that the count holds even if callbacks run on several threads at the same time.
  std::atomic<int> calls{0};
  ConsoleRing ring([&](const ConsoleLine&) { ++calls; });
  {
    // The jthreads join when this block ends, so the checks below see finished work: 4 threads
    // with 300 lines each make 1200 calls, of which the ring keeps 500.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          if (t == 0) {
            ring.Write("out " + std::to_string(i) + "\n");
          } else {
            ring.Push(Kind::kSys, "note");
          }
          // Reads the ring while other threads may be adding to it.
          if (i % 50 == 0) (void)ring.Replay();
        }
      });
    }
  }
  EXPECT_EQ(calls.load(), 1200);
  EXPECT_EQ(ring.Replay().size(), 500u);
}

}  // namespace
}  // namespace hv::console
