// Reading a server's tick rate from its console: the recipe's tick query
// compiled once, and the reply read line by line.
//
//   auto query = watch::CompiledTickQuery::Compile(recipe_query);
//   watch::TickReplyReader reader(**query);
//   for (line : lines after the command) if (reader.Feed(line)) break;
//   watch::TickReading got = reader.Reading();  // NaN where nothing was read
#pragma once

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "core/result.h"
#include "recipespec/recipespec.h"

namespace hv::watch {

// The wait for a reply when the recipe names none.
inline constexpr std::chrono::seconds kTickReplyTimeout{5};

struct TickReading {
  double tps = NAN;   // ticks per second; NaN: not read
  double mspt = NAN;  // milliseconds per tick; NaN: not read
  bool Empty() const { return std::isnan(tps) && std::isnan(mspt); }
};

class CompiledTickQuery {
 public:
  // Errors as the recipe's validation words them.
  static Result<std::shared_ptr<const CompiledTickQuery>> Compile(const recipespec::TickQuery& query);

  const std::string& command() const { return command_; }
  std::chrono::seconds min_interval() const { return min_interval_; }
  std::chrono::seconds reply_timeout() const { return reply_timeout_; }
  // Whether a server installed at `version` ("1.21.4", "latest_release", ""
  // for the latest) knows the command. A version that is not dotted numbers
  // (a snapshot id) is asked: an answer it does not understand reads as
  // nothing.
  bool Supports(std::string_view version) const;

 private:
  friend class TickReplyReader;
  CompiledTickQuery() = default;

  std::string command_;
  std::chrono::seconds min_interval_{0};
  std::chrono::seconds reply_timeout_{0};
  std::unique_ptr<RE2> tps_;   // none: not read
  std::unique_ptr<RE2> mspt_;  // none: not read
  bool tps_is_target_ = false;
  std::string min_game_version_;
};

// One reply: the lines that follow the command, in order. Terminal colour
// sequences are left out before matching; each pattern takes its first
// match.
class TickReplyReader {
 public:
  explicit TickReplyReader(const CompiledTickQuery& query) : query_(query) {}
  // True once every pattern has matched.
  bool Feed(std::string_view line);
  // What was read; with a target rate, the lower of it and the rate the
  // time per tick allows (the target alone when no time per tick was read
  // is not a reading of the rate reached, so it is left out).
  TickReading Reading() const;

 private:
  const CompiledTickQuery& query_;
  std::optional<double> tps_;
  std::optional<double> mspt_;
};

// "1.20.3" against "1.20.10" by numbers, missing parts counting as 0:
// below 0, 0 or above 0; none when either is not dotted numbers.
std::optional<int> CompareDottedVersions(std::string_view a, std::string_view b);

}  // namespace hv::watch
