/*
 * Checks the text of the status line and the exact writes that put it on a terminal. The text
 * cases are a plain table of progress and elapsed time. Redrawing, clearing and fitting run
 * against a recorded terminal with a hand-moved clock and no ticker, which makes the sequence of
 * writes predictable. The last test uses the ticker with real time and therefore checks only what
 * does not depend on timing.
 */
#include "boot/terminal_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv::boot {
namespace {

using namespace std::chrono_literals;
using install::DownloadProgress;

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(ProgressText, NameBytesRateAndTimeLeft) {
  struct Case {
    const char* what;
    DownloadProgress p;
    std::chrono::nanoseconds elapsed;
    const char* want;
  };
  // The time left is the remaining bytes over the average rate, rounded up: 40 MiB at 5 MiB/s is 8
  // s, 3071 MiB at 1 MiB/s is 3071 s or 51m11s, and 1 byte at 1000 B/s still gives 1 s.
  const Case cases[] = {
      {"nothing yet, size unknown", {"server.jar", 0, 0, false}, 0s, "downloading server.jar: 0 B"},
      {"nothing yet, size known",
       {"server.jar", 0, 50 * kMiB, false},
       0s,
       "downloading server.jar: 0 B of 50.0 MiB"},
      {"a fifth after 2 s",
       {"server.jar", 10 * kMiB, 50 * kMiB, false},
       2s,
       "downloading server.jar: 10.0 MiB of 50.0 MiB, 5.0 MiB/s, 8s left"},
      {"size unknown: no time left",
       {"steamcmd.tar.gz", 1536, 0, false},
       1s,
       "downloading steamcmd.tar.gz: 1.5 KiB, 1.5 KiB/s"},
      {"all there",
       {"server.jar", 50 * kMiB, 50 * kMiB, false},
       2s,
       "downloading server.jar: 50.0 MiB of 50.0 MiB, 25.0 MiB/s"},
      {"slow and large",
       {"jre.tar.gz", kMiB, uint64_t{3} << 30, false},
       1s,
       "downloading jre.tar.gz: 1.0 MiB of 3.0 GiB, 1.0 MiB/s, 51m11s left"},
      {"a part of a second left rounds up",
       {"a", 1000, 1001, false},
       1s,
       "downloading a: 1000 B of 1001 B, 1000 B/s, 1s left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ProgressText(c.p, c.elapsed), c.want);
  }
}

// A terminal stand-in that records every write, with a clock the test moves.
struct Terminal {
  std::vector<std::string> writes;
  std::chrono::steady_clock::time_point now{};
  TerminalProgress::Options Options(int columns = 0) {
    return {.write = [this](std::string_view s) { writes.emplace_back(s); },
            .columns = columns,
            .clock = [this] { return now; },
            .redraw_every = kRedrawEvery,
            .ticker = false};
  }
};

TEST(TerminalProgress, RedrawsInPlaceAtMostTenTimesASecondAndClearsAtTheEnd) {
  Terminal t;
  TerminalProgress progress(t.Options());
  progress.Report({"server.jar", 0, 4 * kMiB, false});
  t.now += 50ms;
  progress.Report({"server.jar", kMiB, 4 * kMiB, false});  // too soon: not drawn
  // Now 100 ms after the first draw, exactly the interval, so the next report is drawn: 2 MiB in
  // 0.1 s is 20 MiB/s.
  t.now += 50ms;
  progress.Report({"server.jar", 2 * kMiB, 4 * kMiB, false});
  t.now += 100ms;
  progress.Print("[boot] something else\n");
  progress.Report({"server.jar", 3 * kMiB, 4 * kMiB, false});  // the cleared line comes back at once
  // A finished report only clears the line, so the full 4.0 MiB never appears among the writes.
  progress.Report({"server.jar", 4 * kMiB, 4 * kMiB, true});
  t.now += 1s;
  progress.Report({"jre.tar.gz", 0, 0, false});  // the next download: its own line and clock
  t.now += 1s;
  progress.Report({"jre.tar.gz", kMiB, 0, false});
  progress.Report({"jre.tar.gz", kMiB, 0, true});
  EXPECT_EQ(t.writes, (std::vector<std::string>{
                          "\rdownloading server.jar: 0 B of 4.0 MiB\x1b[K",
                          "\rdownloading server.jar: 2.0 MiB of 4.0 MiB, 20.0 MiB/s, 1s left\x1b[K",
                          "\r\x1b[K",
                          "[boot] something else\n",
                          "\rdownloading server.jar: 3.0 MiB of 4.0 MiB, 15.0 MiB/s, 1s left\x1b[K",
                          "\r\x1b[K",
                          "\rdownloading jre.tar.gz: 0 B\x1b[K",
                          "\rdownloading jre.tar.gz: 1.0 MiB, 1.0 MiB/s\x1b[K",
                          "\r\x1b[K",
                      }));
  // Nothing is shown any more: other output goes out as it is.
  progress.Print("[boot] install complete\n");
  EXPECT_EQ(t.writes.back(), "[boot] install complete\n");
  // Nine writes above plus this one: with no line shown, Print sends no clearing sequence first.
  EXPECT_EQ(t.writes.size(), 10u);
}

TEST(TerminalProgress, TheLineFitsTheTerminalAndIsClearedOnTheWayOut) {
  Terminal t;
  {
    TerminalProgress progress(t.Options(20));
    // The prefix "downloading " takes 12 of the 19 characters, which leaves 7 for the name:
    // "wörld-o", with the two-byte ö counted once.
    progress.Report({"wörld-of-a-very-long-name.zip", 0, 0, false});
    // The new name is drawn at once although the clock has not moved. Its x and six é fill the 7
    // places exactly, so the cut falls right behind a two-byte sequence.
    progress.Report({"x\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 0, 0, false});
  }
  ASSERT_EQ(t.writes.size(), 3u);
  // 19 characters: the last column is left free, a UTF-8 sequence is never cut.
  EXPECT_EQ(t.writes[0], "\rdownloading wörld-o\x1b[K");
  EXPECT_EQ(t.writes[1], "\rdownloading x\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\x1b[K");
  EXPECT_EQ(t.writes[2], "\r\x1b[K");  // a download cut short leaves no line behind
}

// With its ticker, a download that stalls is redrawn all the same: the
// line shows time passing without new bytes.
TEST(TerminalProgress, TheTickerRedrawsAStalledDownload) {
  // Declared before progress so that they outlive it: its destructor still writes the clearing
  // sequence through the callback.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> writes;
  TerminalProgress progress({.write =
                                 [&](std::string_view s) {
                                   std::lock_guard lock(mu);
                                   writes.emplace_back(s);
                                   cv.notify_all();
                                 },
                             .columns = 0,
                             .clock = {},
                             .redraw_every = 1ms,
                             .ticker = true});
  // This one report accounts for a single write, so reaching three takes redraws by the ticker.
  progress.Report({"server.jar", kMiB, 4 * kMiB, false});
  // Declared after progress, so it is released first; the destructor of progress would otherwise
  // block, since its ticker and its last write need this mutex.
  std::unique_lock lock(mu);
  // The 60 s are only an upper limit; the wait ends as soon as the third write is in.
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return writes.size() >= 3; }));
  for (const std::string& w : writes) {
    // Only the start of the line is compared, because the rate and time left behind it depend on
    // real time.
    EXPECT_EQ(w.rfind("\rdownloading server.jar: 1.0 MiB of 4.0 MiB", 0), 0u) << w;
  }
}

}  // namespace
}  // namespace hv::boot
