// The executors of the vanilla road: server jar, Java runtime, licence.
#include "recipes/executors.h"

#include <utility>

#include "core/configured.h"
#include "core/errorf.h"
#include "core/file.h"
#include "core/format.h"

namespace hv::recipes {

namespace fs = std::filesystem;

Error MojangJavaServerExecutor::Execute(const Context& ctx, const recipespec::InstallStep& step,
                                        ExecEnv& env) const {
  if (!step.mojang_java_server) return Error(Primitive() + ": step parameters missing");
  auto client = ConfiguredOr(this->client, [&] { return install::MojangClient::Default(env.cache_dir); });
  auto installed = client->InstallServer(ctx, step.mojang_java_server->version, env.server_dir);
  if (!installed.ok()) return installed.error();
  // The game version decides the Java version of a later ensure_runtime.
  if (installed->java_major > 0) env.required_java_major = installed->java_major;
  return {};
}

Error EnsureRuntimeExecutor::Execute(const Context& ctx, const recipespec::InstallStep& step,
                                     ExecEnv& env) const {
  if (!step.ensure_runtime) return Error(Primitive() + ": step parameters missing");
  const recipespec::EnsureRuntimeStep& s = *step.ensure_runtime;
  if (s.type != "java") {
    return Error("ensure_runtime: runtime type " + Quote(s.type) + " not supported (format 1 is java-only)");
  }
  if (env.runtimes_dir.empty()) return Error("ensure_runtime: no runtimes dir configured");
  auto client = ConfiguredOr(this->client, [&] { return install::TemurinClient::Default(env.runtimes_dir); });
  const int64_t major = env.required_java_major > 0 ? env.required_java_major : s.major;
  auto java = client->EnsureJava(ctx, major);
  if (!java.ok()) return java.error();
  // The runtime's home, two levels above bin/java, so that
  // "{runtime:java}/bin/java.exe" names the program.
  env.runtime_paths["java"] = java->parent_path().parent_path().string();
  return {};
}

Error AcceptEULAExecutor::Execute(const Context&, const recipespec::InstallStep& step, ExecEnv& env) const {
  if (!step.accept_eula) return Error(Primitive() + ": step parameters missing");
  const recipespec::AcceptEULAStep& s = *step.accept_eula;
  // Consent comes from the user, through the caller; without a way to ask,
  // it is not given.
  const bool consent = env.consent_granted && env.consent_granted(s.consent_url);
  if (!consent) return Error("accept_eula: user consent not granted for " + s.consent_url);

  auto dest = SecurePath(env.server_dir, s.file);
  if (!dest.ok()) return Wrap(dest.error(), "accept_eula: ");
  std::string contents = s.content;
  if (contents.empty() || contents.back() != '\n') contents += '\n';
  Error e = MakeDirs(dest->parent_path());
  if (!e) e = AtomicWrite(*dest, contents, kFileMode);
  if (e) return Wrapf(e, "accept_eula: write {}: ", s.file);
  return {};
}

}  // namespace hv::recipes
