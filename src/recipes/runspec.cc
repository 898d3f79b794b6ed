/*
 * Turns a recipe's run section into a launch Spec, working through the program, the arguments and
 * the environment in that order and returning at the first string that fails. BuildRunSpec sends
 * each of these strings through ExpandRun, which looks token names up in two maps of the ExecEnv.
 * The program path alone goes on through NativeExe, so arguments keep their slashes. Stop steps
 * are copied unexpanded, with only the timeout clamped.
 */
#include "recipes/runspec.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/errorf.h"
#include "core/format.h"
#include "recipes/internal/tokens.h"

namespace hv::recipes {

namespace {

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

const RE2& RunToken() {
  // Group 1 picks the map and group 2 is the name, as ExpandRun expects. The pattern is compiled
  // once, on the first call.
  static const RE2 kPattern(R"(\{(runtime|config):([A-Za-z0-9_.\-]+)\})");
  return kPattern;
}

// A stop step's wait; seconds beyond what a duration holds are clamped
// rather than overflowing.
std::chrono::nanoseconds StopTimeout(int64_t seconds) {
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
  // The clamp must come before the implicit conversion to nanoseconds, which multiplies by 1e9.
  // Negative waits stay negative: INT64_MIN becomes -kMax.
  return std::chrono::seconds(std::clamp<int64_t>(seconds, -kMax, kMax));
}

}  // namespace

Result<std::string> ExpandRun(std::string_view tmpl, const ExecEnv& env) {
  std::vector<std::string> unresolved;
  std::string out =
      internal::ReplaceMatches<2>(RunToken(), tmpl, [&](const auto& g) -> std::optional<std::string> {
        const auto& table = g[1] == "runtime" ? env.runtime_paths : env.config_values;
        auto it = table.find(std::string(g[2].data(), g[2].size()));
        if (it == table.end()) {
          // Keeps the whole token, braces included, and lets the scan go on so that one error can
          // list every failure.
          unresolved.emplace_back(g[0].data(), g[0].size());
          return std::nullopt;
        }
        return it->second;
      });
  if (!unresolved.empty()) {
    std::sort(unresolved.begin(), unresolved.end());
    return Error(
        fmt::format("run template: unresolved token(s) {} in {}", FormatList(unresolved), Quote(tmpl)));
  }
  return out;
}

std::string ExePathFor(std::string expanded, bool windows) {
  if (windows) {
    std::replace(expanded.begin(), expanded.end(), '/', '\\');
  } else if (expanded.ends_with(".exe")) {
    // Case-sensitive and at the end only: "java.exe" becomes "java", "run.exe.sh" stays.
    expanded.resize(expanded.size() - 4);
  }
  return expanded;
}

std::string NativeExe(std::string expanded) { return ExePathFor(std::move(expanded), kWindows); }

Result<supervisor::Spec> BuildRunSpec(std::string_view server_id, const recipespec::Recipe& recipe,
                                      const ExecEnv& env) {
  const recipespec::Run& run = recipe.run;
  supervisor::Spec spec;

  auto exe = ExpandRun(run.exe, env);
  if (!exe.ok()) return Wrapf(exe.error(), "recipes: {}: run.exe: ", recipe.id);
  spec.exe = NativeExe(std::move(*exe));

  for (size_t i = 0; i < run.args.size(); ++i) {
    auto arg = ExpandRun(run.args[i], env);
    if (!arg.ok()) return Wrapf(arg.error(), "recipes: {}: run.args[{}]: ", recipe.id, i);
    spec.args.push_back(std::move(*arg));
  }

  // std::map keeps the keys in ascending byte order.
  for (const auto& [key, value] : run.env) {
    auto expanded = ExpandRun(value, env);
    if (!expanded.ok()) return Wrapf(expanded.error(), "recipes: {}: run.env[{}]: ", recipe.id, key);
    // Only the value is expanded; an empty one still gives an entry, such as "EMPTY=".
    spec.env.push_back(key + "=" + *expanded);
  }

  for (const recipespec::StopStep& step : run.stop) {
    spec.stop.push_back(supervisor::StopStep{
        .kind = supervisor::ParseStopKind(step.type),
        .command = step.command,
        .timeout = StopTimeout(step.timeout_s),
    });
  }

  spec.server_id = std::string(server_id);
  spec.dir = env.server_dir;
  spec.autostart = false;
  return spec;
}

}  // namespace hv::recipes
