/*
 * Decides whether a decoded recipe obeys the rules of its format, reporting the first broken rule
 * and leaving the recipe unchanged. Recipe::Validate drives the work from the format number
 * through identity, install steps, runtime, ports and stop ladder to the tick query, handing steps
 * and tick queries to helpers. A default Error means a check passed, and HV_TRY passes a failure
 * straight up to the caller. Failures are built as ValidationError, which carries the field, the
 * message and a list index. Since checking stops at the first failure, the order of checks decides
 * which message a user sees.
 */
#include "recipespec/recipespec.h"

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <re2/re2.h>

#include "core/format.h"
#include "recipespec/internal/shape.h"

namespace hv::recipespec {

namespace {

// The index is the zero-based position in the list named by field. It is also 0 for fields that
// are not lists, so a caller must look at the field before reading 0 as the first entry.
Error Invalid(std::string field, std::string msg, int64_t index = 0) {
  return Error::Make<ValidationError>(std::move(field), std::move(msg), index);
}

constexpr char kTickQueryField[] = "command_channel.tick_query";

bool SupportedJavaMajor(int64_t major) { return major == 8 || major == 17 || major == 21 || major == 25; }

// Length of the white-space character at the front of s (0 when none):
// ASCII white space, NEL, no-break space and the Unicode space separators.
size_t LeadingSpace(std::string_view s) {
  // The result counts bytes, not characters. Each multi-byte test checks the size before reading
  // further bytes, so a sequence cut short at the end of the view gives 0. Bytes are compared as
  // unsigned char because plain char may be signed, and 0xC2 would then never match.
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (s.size() >= 3 && b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (s.size() >= 3 && b0 == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (s.size() >= 3 && b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (s.size() >= 3 && b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character at the end of s (0 when none).
size_t TrailingSpace(std::string_view s) {
  // Tries the last one, two and three bytes, and accepts a suffix only if one white-space
  // character fills it exactly. For "a" followed by C2 A0, the lone A0 gives 0, then C2 A0 gives
  // 2, so 2 is returned.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (LeadingSpace(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// Returns a view into the caller's text, which must outlive it. Every pass removes at least one
// byte, so both loops end, and text made only of white space comes back empty.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

// A path inside the server directory: relative and never climbing out. The
// rule is applied to both separators on every platform, so a recipe written
// for Windows cannot escape on another system either.
bool RelativeNonEscaping(std::string_view path) {
  std::string_view p = TrimSpace(path);
  // Trimming comes first so that " /etc" is refused like "/etc". The ".." test looks only at the
  // first two characters, so a name such as "..cfg" is refused too.
  if (p.empty() || p.starts_with('/') || p.starts_with('\\') || p.starts_with("..")) return false;
  return p.find("../") == std::string_view::npos && p.find("..\\") == std::string_view::npos;
}

// Checks shared by the two verified-download steps; `loader` is set for a
// server pack only.
template <class Step>
Error CheckDownload(std::string_view prefix, const Step& step, const std::string* loader, int64_t index) {
  // Step may be any type with url, archive_format, sha256 and allowed_hosts. The prefix names the
  // step in messages, while the error field is "install" for both steps and index tells which
  // entry failed.
  const std::string p(prefix);
  if (step.url.empty()) return Invalid("install", p + " requires a url", index);
  const std::string& format = step.archive_format;
  if (format != "zip" && format != "tar.gz" && format != "tar.xz") {
    return Invalid("install", p + " archive_format must be one of zip|tar.gz|tar.xz, got " + Quote(format),
                   index);
  }
  // Compiled once, on first use, and shared by later calls. The anchors make PartialMatch cover
  // the whole text, so 63 or 65 digits fail.
  static const RE2 kSHA256("^[0-9a-fA-F]{64}$");
  if (!RE2::PartialMatch(step.sha256, kSHA256)) {
    return Invalid("install",
                   p + " requires a 64-char hex sha256 (the agent never installs unverified bytes)", index);
  }
  if (loader != nullptr && *loader != "fabric" && *loader != "forge" && *loader != "neoforge") {
    return Invalid(
        "install",
        "server_pack loader must be one of fabric|forge|neoforge (modern Forge/NeoForge launch via the "
        "generated unix_args.txt; legacy Forge is unsupported), got " +
            Quote(*loader),
        index);
  }
  if (step.allowed_hosts.empty())
    return Invalid("install", p + " requires a non-empty allowed_hosts list", index);
  return {};
}

// An empty path means the optional member was not given and passes. The test has to come first,
// because RelativeNonEscaping refuses empty text. A path of blanks is not empty here and is
// refused after trimming.
Error CheckPath(std::string_view what, const std::string& path, int64_t index) {
  if (path.empty() || RelativeNonEscaping(path)) return {};
  return Invalid("install", std::string(what) + " must be a relative, non-escaping path", index);
}

// Once the first check passes, exactly one member of the step is set, so no more than one of the
// blocks below applies. A primitive without a block has no further rules here.
Error CheckStep(const InstallStep& step, int64_t i) {
  if (step.Primitive().empty())
    return Invalid("install", "step must select exactly one whitelisted primitive", i);
  if (step.ensure_runtime && !SupportedJavaMajor(step.ensure_runtime->major)) {
    return Invalid("install",
                   "ensure_runtime java major must be one of 8|17|21|25, got " +
                       std::to_string(step.ensure_runtime->major),
                   i);
  }
  if (const auto& nd = step.native_download) {
    HV_TRY(CheckDownload("native_download", *nd, nullptr, i));
    HV_TRY(CheckPath("native_download subdir", nd->subdir, i));
  }
  if (const auto& sp = step.server_pack) {
    HV_TRY(CheckDownload("server_pack", *sp, &sp->loader, i));
    HV_TRY(CheckPath("server_pack subdir", sp->subdir, i));
    HV_TRY(CheckPath("server_pack server_jar", sp->server_jar, i));
  }
  return {};
}

// The patterns of a tick query: valid RE2, the number in the first group.
Error CheckTickPattern(std::string_view key, const std::string& pattern) {
  // An empty pattern means not configured. ValidateTickQuery makes sure beforehand that at least
  // one of the two is given.
  if (pattern.empty()) return {};
  const std::string what = "tick_query " + std::string(key);
  // Quiet keeps RE2 from logging a bad pattern; the problem is returned through re.error()
  // instead.
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return Invalid(kTickQueryField, what + " is not a valid regex: " + re.error());
  // Group 0, the whole match, is not counted, so "TPS: [0-9]+" has no groups and is refused, while
  // "TPS: ([0-9]+)" has one.
  if (re.NumberOfCapturingGroups() < 1)
    return Invalid(kTickQueryField, what + " must capture the number in its first group");
  return {};
}

}  // namespace

// The base class is initialised before the members, so the full message is built while field and
// msg still hold their text. Only then are they moved into the members of the same names.
ValidationError::ValidationError(std::string field, std::string msg, int64_t index)
    : ErrorBase("recipespec: invalid " + field + ": " + msg),
      field(std::move(field)),
      msg(std::move(msg)),
      index(index) {}

// Can be called on its own as well as through Recipe::Validate. A command of white space counts as
// missing. Both ends of the reply timeout range are allowed, so 0 passes.
Error ValidateTickQuery(const TickQuery& q) {
  if (TrimSpace(q.command).empty()) return Invalid(kTickQueryField, "tick_query requires a command");
  if (q.min_interval_s < 1) {
    return Invalid(kTickQueryField,
                   "tick_query min_interval_s must be at least 1, got " + std::to_string(q.min_interval_s));
  }
  if (q.reply_timeout_s < 0 || q.reply_timeout_s > kMaxTickReplyTimeoutS) {
    return Invalid(kTickQueryField, "tick_query reply_timeout_s must be in 0.." +
                                        std::to_string(kMaxTickReplyTimeoutS) + ", got " +
                                        std::to_string(q.reply_timeout_s));
  }
  // One pattern is enough unless tps_is_target is set, which needs both.
  if (q.tps_pattern.empty() && q.mspt_pattern.empty())
    return Invalid(kTickQueryField, "tick_query requires a tps_pattern or an mspt_pattern");
  HV_TRY(CheckTickPattern("tps_pattern", q.tps_pattern));
  HV_TRY(CheckTickPattern("mspt_pattern", q.mspt_pattern));
  if (q.tps_is_target && (q.tps_pattern.empty() || q.mspt_pattern.empty())) {
    return Invalid(kTickQueryField, "tick_query tps_is_target needs both a tps_pattern and an mspt_pattern");
  }
  // Accepts "1" and "1.20.3" but not "1." or "v1.20", since each dot must be followed by digits.
  // An empty version skips the check.
  static const RE2 kDotted(R"(^\d+(\.\d+)*$)");
  if (!q.min_game_version.empty() && !RE2::FullMatch(q.min_game_version, kDotted)) {
    return Invalid(kTickQueryField,
                   "tick_query min_game_version must be dotted numbers such as 1.20.3, got " +
                       Quote(q.min_game_version));
  }
  return {};
}

// Returns the key of the one member that is set, or empty text when none or several are set;
// callers cannot tell those two cases apart.
std::string InstallStep::Primitive() const {
  std::string name;
  int present = 0;
  // Fields calls this for the members described by Shape, each of which must be an optional. With
  // several set, name holds the last one seen, so it is used only when present is 1.
  auto count = [&](const char* key, const auto& member, internal::Presence) {
    if (member.has_value()) {
      ++present;
      name = key;
    }
  };
  internal::Shape<InstallStep>::Fields(count, *this);
  return present == 1 ? name : std::string();
}

// The format number is checked before anything else, so a recipe of another format is refused for
// that and not for some later rule.
Error Recipe::Validate() const {
  if (recipe_format != kRecipeFormat) {
    return Invalid("recipe_format", "unsupported recipe_format (this agent speaks format 1)");
  }
  if (id.empty()) return Invalid("id", "missing recipe id");
  static const RE2 kID("^[a-z0-9-]+$");
  if (!RE2::PartialMatch(id, kID)) return Invalid("id", "id must be lowercase [a-z0-9-]");
  if (name.empty()) return Invalid("name", "missing recipe name");
  if (install.empty()) return Invalid("install", "at least one install step is required");
  for (size_t i = 0; i < install.size(); ++i) HV_TRY(CheckStep(install[i], static_cast<int64_t>(i)));

  if (runtime && !SupportedJavaMajor(runtime->major)) {
    return Invalid("runtime",
                   "runtime java major must be one of 8|17|21|25, got " + std::to_string(runtime->major));
  }

  // Port names must be unique within the recipe. The insert below both tests and records a name,
  // so the error carries the index of the second use, not the first.
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < ports.size(); ++i) {
    const Port& p = ports[i];
    const auto index = static_cast<int64_t>(i);
    if (p.name.empty()) return Invalid("ports", "port name is required", index);
    if (!names.insert(p.name).second) return Invalid("ports", "duplicate port name " + Quote(p.name), index);
    if (p.proto != "tcp" && p.proto != "udp") {
      return Invalid("ports", "proto must be tcp or udp, got " + Quote(p.proto), index);
    }
    if (p.default_port < 1024 || p.default_port > 65535) {
      return Invalid("ports", "default port must be in 1024..65535, got " + std::to_string(p.default_port),
                     index);
    }
    if (p.count < 0) return Invalid("ports", "count must be positive", index);
  }

  // The emptiness test must stay ahead of back(), which is undefined on an empty vector.
  const auto& stop = run.stop;
  if (stop.empty() || stop.back().type != "kill")
    return Invalid("run.stop", "stop ladder must end in {type: kill}");
  // The last step is known to be a kill by now, so the count is at least 1 and anything higher
  // means an earlier one. For example, kill, stdin, kill counts 2 and is refused.
  int kills = 0;
  for (const StopStep& s : stop) kills += s.type == "kill" ? 1 : 0;
  if (kills > 1) return Invalid("run.stop", "kill appears exactly once, as the final stop step");

  if (command_channel && command_channel->tick_query) HV_TRY(ValidateTickQuery(*command_channel->tick_query));
  return {};
}

}  // namespace hv::recipespec
