// From a recipe's run section and the results of its install to the
// supervisor::Spec the supervisor launches.
//
// Run tokens: {runtime:NAME} is RuntimePaths[NAME] of the install
// environment, {config:NAME} is its configuration value NAME (NAME: letters,
// digits, "_", "." and "-"). Braces with any other word before the colon,
// such as "{message}" or "{env:X}", are not tokens and stay as they are.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "recipes/exec_env.h"
#include "recipespec/recipespec.h"
#include "supervisor/supervisor.h"

namespace hv::recipes {

// Replaces every run token of `tmpl`, left to right; the result is not
// scanned again. Tokens that do not resolve fail together:
// run template: unresolved token(s) [{config:a} {config:b}] in "<tmpl>".
Result<std::string> ExpandRun(std::string_view tmpl, const ExecEnv& env);

// The launch Spec of `recipe` for the server `server_id`: the
// expanded program (see NativeExe), arguments and environment ("KEY=value",
// keys in byte order), the stop ladder, and the server directory of `env`.
// Not autostarted; the caller sets the console writer. Ready probes, ports
// and the query stay in the recipe, where the callers read them.
Result<supervisor::Spec> BuildRunSpec(std::string_view server_id, const recipespec::Recipe& recipe,
                                      const ExecEnv& env);

// The one place where a recipe's program path meets the platform. Recipes
// are shared data written for Windows ("{runtime:java}/bin/java.exe"):
//  - on Windows every "/" becomes "\";
//  - elsewhere the slashes stay and a trailing ".exe" is dropped, so the
//    same recipe starts "<java home>/bin/java".
// `windows` is the platform the path is for (NativeExe passes the build's).
std::string ExePathFor(std::string expanded, bool windows);
std::string NativeExe(std::string expanded);

}  // namespace hv::recipes
