#include "core/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/cleanup.h"
#include "support/scoped_env.h"

namespace hv {
namespace {

using namespace std::chrono_literals;

TEST(Quote, MatchesGoQuoting) {
  // `in` holds raw bytes and `want` the full quoted text. The control-character row passes an
  // explicit length of 4, because its leading NUL would otherwise end the string at once.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                  // emoji is printable
      {"\xC2\xA0", R"("\u00a0")"},                                   // no-break space
      {"\xC2\xAD", R"("\u00ad")"},                                   // soft hyphen
      {"\xC2\x85", R"("\u0085")"},                                   // C1 control
      {"\xE2\x80\xA8", R"("\u2028")"},                               // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},                               // byte-order mark
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                       // language tag (format)
      {"\xFF", R"("\xff")"},                                         // invalid byte
      {"a\xC3", R"("a\xc3")"},                                       // truncated sequence
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                         // encoded surrogate
      {"\xC0\xAF", R"("\xc0\xaf")"},                                 // overlong
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},  // CJK
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Printable is decided by the agent's own Unicode 15 table, beyond the Basic
// Multilingual Plane too: the same text on every platform.
TEST(Quote, ClassifiesEveryPlaneByItsOwnTable) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\xF0\x90\x80\x80", "\"\xF0\x90\x80\x80\""},  // U+10000 Linear B syllable (Lo)
      {"\xF0\x9D\x90\x80", "\"\xF0\x9D\x90\x80\""},  // U+1D400 mathematical bold A (Lu)
      {"\xF0\xA0\x80\x80", "\"\xF0\xA0\x80\x80\""},  // U+20000 first of CJK extension B
      {"\xF0\xAA\x9B\x9F", "\"\xF0\xAA\x9B\x9F\""},  // U+2A6DF last of CJK extension B
      {"\xF0\xAA\x9B\xA0", R"("\U0002a6e0")"},       // U+2A6E0 unassigned, just after it
      {"\xF0\xB1\x8D\x90", "\"\xF0\xB1\x8D\x90\""},  // U+31350 CJK extension H (new in 15.0)
      {"\xF0\x9F\x9B\x9C", "\"\xF0\x9F\x9B\x9C\""},  // U+1F6DC wireless (new in 15.0)
      {"\xF0\x9F\x9B\x98", R"("\U0001f6d8")"},       // U+1F6D8 unassigned between emoji
      {"\xF0\x9F\x8F\xBB", "\"\xF0\x9F\x8F\xBB\""},  // U+1F3FB skin-tone modifier (Sk)
      {"\xF3\xA0\x84\x80", "\"\xF3\xA0\x84\x80\""},  // U+E0100 variation selector (Mn)
      {"\xEE\x80\x80", R"("\ue000")"},               // private use (Co)
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},       // private use, plane 15
      {"\xF0\x9F\xBF\xBF", R"("\U0001ffff")"},       // noncharacter
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},       // the last code point
      {"\xCD\xB8", R"("\u0378")"},                   // unassigned in the BMP
      {"\xE3\x80\x80", R"("\u3000")"},               // ideographic space (Zs)
      {"\xF0\x91\x82\xBD", R"("\U000110bd")"},       // U+110BD Kaithi number sign (Cf)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatDuration, MatchesGoDurationString) {
  // Rows cover each unit and the step from one to the next, zeros inside a fraction
  // (1.000000001s), zero lower units (6h0m0s) and negative values.
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},      {1ns, "1ns"},
      {999ns, "999ns"}, {1500ns, "1.5\xC2\xB5s"},
      {12ms, "12ms"},   {1204ms, "1.204s"},
      {5s, "5s"},       {60s, "1m0s"},
      {3min, "3m0s"},   {10min, "10m0s"},
      {90s, "1m30s"},   {1h + 2min + 3s, "1h2m3s"},
      {6h, "6h0m0s"},   {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
      {-5s, "-5s"},     {-1500us, "-1.5ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(FormatList, SquareBracketsSingleSpaces) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // The empty last item still gets its separating space, hence the space before the bracket.
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

TEST(Rfc3339, NanoTrimsZerosAndRoundTrips) {
  std::chrono::system_clock::time_point t;
  ASSERT_TRUE(ParseRfc3339("2026-12-16T09:20:31.500Z", &t));
  EXPECT_EQ(FormatRfc3339Nano(t), "2026-12-16T09:20:31.5Z");
  ASSERT_TRUE(ParseRfc3339("2026-12-16T10:20:31+01:00", &t));
  EXPECT_EQ(FormatRfc3339Nano(t), "2026-12-16T09:20:31Z");
  // Adding 5:30 to 23:59:59 crosses midnight, and 1999 is not a leap year, so the UTC date is 1
  // March.
  ASSERT_TRUE(ParseRfc3339("1999-02-28T23:59:59.000000001-05:30", &t));
  EXPECT_EQ(FormatRfc3339Nano(t), "1999-03-01T05:29:59.000000001Z");
  // In turn: empty, no time, no zone, month 13, a dot without digits, text after the zone, and a
  // space in place of the T.
  for (const char* bad : {"", "2026-12-16", "2026-12-16T09:20:31", "2026-13-16T09:20:31Z",
                          "2026-12-16T09:20:31.Z", "2026-12-16T09:20:31Zjunk", "2026-12-16 09:20:31Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRfc3339(bad, &t));
  }
}

// The zones are given in the form both C runtimes read (name, offset west of
// UTC, daylight-saving name); the instant is in December, outside daylight
// saving in both.
TEST(Rfc3339, MillisLocalUsesZoneOffset) {
  std::chrono::system_clock::time_point t;
  ASSERT_TRUE(ParseRfc3339("2026-12-16T09:20:31.123456Z", &t));
  // The zone goes back to the process's own at the end.
  Cleanup rezone([] { tzset(); });
  testing::ScopedEnv tz("TZ");
  tz.Set("UTC0");
  tzset();
  EXPECT_EQ(FormatRfc3339MillisLocal(t), "2026-12-16T09:20:31.123Z");
  tz.Set("CET-1CEST");
  tzset();
  EXPECT_EQ(FormatRfc3339MillisLocal(t), "2026-12-16T10:20:31.123+01:00");
  tz.Set("NST3:30NDT");
  tzset();
  EXPECT_EQ(FormatRfc3339MillisLocal(t), "2026-12-16T05:50:31.123-03:30");
  EXPECT_EQ(FormatRfc3339NanoLocal(t), "2026-12-16T05:50:31.123456-03:30");
  tz.Set("CET-1CEST");
  tzset();
  EXPECT_EQ(FormatRfc3339NanoLocal(t), "2026-12-16T10:20:31.123456+01:00");
  EXPECT_EQ(FormatRfc3339NanoLocal(t - std::chrono::microseconds(123456)), "2026-12-16T10:20:31+01:00");
  // In daylight saving the offset is the summer one.
  ASSERT_TRUE(ParseRfc3339("2026-07-16T09:20:31Z", &t));
  EXPECT_EQ(FormatRfc3339NanoLocal(t), "2026-07-16T11:20:31+02:00");
}

}  // namespace
}  // namespace hv
