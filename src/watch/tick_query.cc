/*
 * Turns a recipe's tick query into compiled patterns, takes the tick rate and the time per tick
 * out of console lines, and orders dotted versions. Compile checks the recipe before it builds
 * anything; the result is const from then on. A TickReplyReader keeps only a reference to it, so
 * the query must outlive the reader. Feed collects the figures, and Reading combines them once the
 * lines are in.
 */
#include "watch/tick_query.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

namespace hv::watch {

namespace {

// Terminal control sequences (CSI: colours, cursor moves), which a server
// writing to what it takes for a terminal mixes into its lines.
const RE2& ControlSequence() {
  static const RE2 kSequence(R"(\x1b\[[0-9;?]*[ -/]*[@-~])");
  return kSequence;
}

// The whole text must be one finite number, not below 0: "12,3" gives 12.3, while "twenty" and
// "-1.0" give none.
std::optional<double> Number(std::string text) {
  for (char& c : text) {
    if (c == ',') c = '.';  // a decimal comma, as some locales print it
  }
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops without an error at the first character it cannot use and accepts "inf" and
  // "nan", hence the checks beside ec.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < 0)
    return std::nullopt;
  return v;
}

std::optional<double> FirstGroup(const RE2* re, std::string_view line) {
  if (re == nullptr) return std::nullopt;
  std::string group;
  if (!RE2::PartialMatch(line, *re, &group)) return std::nullopt;
  return Number(std::move(group));
}

// None for an empty text, an empty part or a trailing dot, since each part must start with a
// number.
std::optional<std::vector<int64_t>> DottedNumbers(std::string_view v) {
  std::vector<int64_t> parts;
  while (true) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end == v.data()) return std::nullopt;
    parts.push_back(n);
    v.remove_prefix(static_cast<size_t>(end - v.data()));
    if (v.empty()) return parts;
    if (v.front() != '.') return std::nullopt;
    v.remove_prefix(1);
  }
}

}  // namespace

Result<std::shared_ptr<const CompiledTickQuery>> CompiledTickQuery::Compile(
    const recipespec::TickQuery& query) {
  HV_TRY(recipespec::ValidateTickQuery(query));

  // The constructor is private, out of reach of make_shared.
  std::shared_ptr<CompiledTickQuery> q(new CompiledTickQuery());
  q->command_ = query.command;
  q->min_interval_ = std::chrono::seconds(query.min_interval_s);
  q->reply_timeout_ =
      query.reply_timeout_s > 0 ? std::chrono::seconds(query.reply_timeout_s) : kTickReplyTimeout;
  // An empty pattern leaves the pointer null, which Feed counts as already satisfied.
  if (!query.tps_pattern.empty()) q->tps_ = std::make_unique<RE2>(query.tps_pattern, RE2::Quiet);
  if (!query.mspt_pattern.empty()) q->mspt_ = std::make_unique<RE2>(query.mspt_pattern, RE2::Quiet);
  q->tps_is_target_ = query.tps_is_target;
  q->min_game_version_ = query.min_game_version;
  return std::shared_ptr<const CompiledTickQuery>(std::move(q));
}

bool CompiledTickQuery::Supports(std::string_view version) const {
  if (min_game_version_.empty()) return true;
  std::optional<int> order = CompareDottedVersions(version, min_game_version_);
  return !order || *order >= 0;
}

bool TickReplyReader::Feed(std::string_view line) {
  std::string plain(line);
  RE2::GlobalReplace(&plain, ControlSequence(), "");
  // A match that is not a number leaves the value unset, so later lines are still tried.
  if (!tps_) tps_ = FirstGroup(query_.tps_.get(), plain);
  if (!mspt_) mspt_ = FirstGroup(query_.mspt_.get(), plain);
  return (!query_.tps_ || tps_) && (!query_.mspt_ || mspt_);
}

TickReading TickReplyReader::Reading() const {
  TickReading r;
  if (mspt_) r.mspt = *mspt_;
  if (tps_ && !query_.tps_is_target_) r.tps = *tps_;
  // A target is only a ceiling: at 80 ms per tick 1000 / 80 gives 12.5, below a target of 20; at
  // 1.2 ms the limit is about 833, so 20 stands. A time of 0 skips the division.
  if (tps_ && query_.tps_is_target_ && mspt_) {
    // A server that is behind runs its ticks back to back.
    r.tps = *mspt_ > 0 ? std::min(*tps_, 1000.0 / *mspt_) : *tps_;
  }
  return r;
}

std::optional<int> CompareDottedVersions(std::string_view a, std::string_view b) {
  auto x = DottedNumbers(a);
  auto y = DottedNumbers(b);
  if (!x || !y) return std::nullopt;
  // The shorter version is padded with zeros, so "1.20" equals "1.20.0".
  for (size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    const int64_t p = i < x->size() ? (*x)[i] : 0;
    const int64_t q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

}  // namespace hv::watch
