#include "core/format.h"

#include "core/utf8.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace hv {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Does not check for surrogates or out-of-range values; Quote passes only runes that IsPrint
// accepted, or ASCII. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Starting at the highest nibble zero-pads the result to exactly `digits` characters: 0xA0 with 4
// digits gives "00a0".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// The code points of the letters, marks, numbers, punctuation and symbols
// (general categories L, M, N, P and S), as sorted inclusive ranges: our own
// table, so that every platform prints the same text (Windows' C runtime
// classifies the Basic Multilingual Plane only, and C libraries differ in
// their Unicode versions).
struct RuneRange {
  char32_t lo;
  char32_t hi;
};
constexpr RuneRange kPrinted[] = {
#include "core/print_table.inc"
};

std::string IntString(uint64_t v) {
  // The largest 64-bit value has 20 digits, so 24 bytes hold it with the terminator.
  std::array<char, 24> buf{};
  int n = std::snprintf(buf.data(), buf.size(), "%llu", static_cast<unsigned long long>(v));
  return std::string(buf.data(), static_cast<size_t>(n));
}

// The fraction of v / 10^prec, trailing zeros dropped, prepended to `out`;
// returns v / 10^prec.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>('0' + v % 10);
    // Digits come lowest first, so zeros are skipped only until the first non-zero one. For v =
    // 1500 and prec = 3 the digits are 0, 0, 5: the fraction is ".5" and 1 is returned. For
    // 1'000'000'001 and prec = 9 the 1 comes first, so the zeros after it are kept.
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* it = std::upper_bound(std::begin(kPrinted), std::end(kPrinted), r,
                                    [](char32_t v, const RuneRange& range) { return v < range.lo; });
  return it != std::begin(kPrinted) && r <= std::prev(it)->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s.substr(i));
    // Length 1 marks a byte that did not decode; a U+FFFD really present in the text takes three
    // bytes and continues below. Skipping just one byte makes decoding start again at the next, so
    // ED A0 80 yields three \x escapes.
    if (r == kReplacementChar && len == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += len;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      AppendUtf8(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  // Negating in unsigned arithmetic also works for the smallest count, -2^63, which has no
  // positive signed counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    // prec is the number of decimal digits below the chosen unit, so PrependFrac returns the whole
    // units: 1'500'000 with prec 6 gives "1.5ms".
    if (u < 1'000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    out = unit;
    u = PrependFrac(out, u, prec);
    out.insert(0, IntString(u));
  } else {
    // Built from right to left. For 3723 s: "3s" with 62 minutes left, then "2m3s" with 1 hour
    // left, then "1h2m3s". Hours are not reduced further, and lower units stay even at zero, as in
    // "1m0s".
    out = "s";
    u = PrependFrac(out, u, 9);
    out.insert(0, IntString(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, IntString(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, IntString(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

namespace {

// A time split for printing. Split leaves nanos in 0..999'999'999, which lets the formatters cast
// it to unsigned; offset stays 0 for UTC.
struct Civil {
  std::tm tm{};
  long nanos = 0;
  long offset = 0;  // seconds east of UTC
};

Civil Split(std::chrono::system_clock::time_point t, bool local) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  Civil c;
  auto tt = static_cast<std::time_t>(secs);
#if defined(_WIN32)
  if (local) {
    // The C runtime's struct tm has no offset: the local fields read as if
    // they were UTC, less the moment itself.
    localtime_s(&c.tm, &tt);
    c.offset = static_cast<long>(DaysFromCivil(c.tm.tm_year + 1900, static_cast<unsigned>(c.tm.tm_mon + 1),
                                               static_cast<unsigned>(c.tm.tm_mday)) *
                                     86400 +
                                 c.tm.tm_hour * 3600 + c.tm.tm_min * 60 + c.tm.tm_sec - tt);
  } else {
    gmtime_s(&c.tm, &tt);
  }
#else
  if (local) {
    localtime_r(&tt, &c.tm);
    c.offset = c.tm.tm_gmtoff;
  } else {
    gmtime_r(&tt, &c.tm);
  }
#endif
  c.nanos = static_cast<long>(frac);
  return c;
}

std::string DateTime(const std::tm& tm) {
  std::array<char, 32> buf{};
  int n = std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string Zone(long offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  // Hours and minutes are taken from the magnitude, so the sign is printed once: -12600 gives 3
  // hours and 1800 seconds, "-03:30".
  long a = offset < 0 ? -offset : offset;
  std::array<char, 32> buf{};
  int n = std::snprintf(buf.data(), buf.size(), "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t) {
  Civil c = Split(t, false);
  std::string out = DateTime(c.tm);
  std::string frac;
  // The returned whole part is always 0 here because nanos is below 10^9. With zero nanos, frac
  // stays empty and no dot is printed.
  PrependFrac(frac, static_cast<uint64_t>(c.nanos), 9);
  return out + frac + "Z";
}

std::string FormatRfc3339NanoLocal(std::chrono::system_clock::time_point t) {
  Civil c = Split(t, true);
  std::string frac;
  PrependFrac(frac, static_cast<uint64_t>(c.nanos), 9);
  return DateTime(c.tm) + frac + Zone(c.offset);
}

std::string FormatRfc3339MillisLocal(std::chrono::system_clock::time_point t) {
  Civil c = Split(t, true);
  std::array<char, 24> ms{};
  // Integer division cuts off rather than rounds, so 999'999'999 prints as .999 and never carries
  // into the seconds.
  std::snprintf(ms.data(), ms.size(), ".%03ld", c.nanos / 1'000'000);
  return DateTime(c.tm) + ms.data() + Zone(c.offset);
}

bool ParseRfc3339(std::string_view s, std::chrono::system_clock::time_point* out) {
  auto digits = [&](size_t pos, size_t n, int* v) {
    if (pos + n > s.size()) return false;
    int r = 0;
    for (size_t i = 0; i < n; ++i) {
      char ch = s[pos + i];
      if (ch < '0' || ch > '9') return false;
      r = r * 10 + (ch - '0');
    }
    *v = r;
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!digits(0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, &mo) || s[7] != '-' ||
      !digits(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, &h) || s[13] != ':' ||
      !digits(14, 2, &mi) || s[16] != ':' || !digits(17, 2, &sec)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return false;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, &om)) {
      return false;
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + sec - offset;
  *out =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  return true;
}

}  // namespace hv
