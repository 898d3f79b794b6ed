// Text formatting that matches the formats the agent's messages are written
// in: Go-style %q quoting, %v of lists and durations, RFC 3339 times.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

// %q: the text in double quotes, with Go's escapes (\a \b \f \n \r \t \v,
// backslash and quote escaped, \xNN for other control bytes and invalid UTF-8, \uXXXX / \UXXXXXXXX for
// code points that are not printable).
std::string Quote(std::string_view s);

// Whether the code point counts as printable in the %q sense (letters, marks,
// numbers, punctuation, symbols and the ASCII space).
bool IsPrint(char32_t r);

// %v of a duration: "0s", "12ms", "1.204s", "5s", "1m0s", "10m0s", "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// %v of a list of texts: "[a b]".
std::string FormatList(const std::vector<std::string>& items);

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, in UTC
// ("2026-12-16T09:20:31.5Z").
std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t);
// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, in the
// local zone ("2026-12-16T10:20:31.5+01:00", "Z" for a zero offset).
std::string FormatRfc3339NanoLocal(std::chrono::system_clock::time_point t);
// RFC 3339 with exactly three fraction digits in the local zone
// ("2026-12-16T09:20:31.123+01:00", "Z" for a zero offset): the log time.
std::string FormatRfc3339MillisLocal(std::chrono::system_clock::time_point t);

// Parses RFC 3339 ("2026-12-16T09:20:31Z", with optional fraction and offset).
bool ParseRfc3339(std::string_view s, std::chrono::system_clock::time_point* out);

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian
// calendar), whatever the process's time zone.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace hv
