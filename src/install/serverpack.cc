/*
 * Turns the archive of a modded server into one path the server can boot from. Install checks the
 * asset, lets the native download client fetch and unpack the archive, then hands the unpacked
 * directory to one of two resolvers: a launcher jar for Fabric, an arguments file for Forge and
 * NeoForge. The resolvers read just the directory tree, so they can run again on a pack that is
 * already in place. Both return slash-separated paths relative to the server directory and refuse
 * a path that would leave it.
 */
#include "install/serverpack.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/configured.h"
#include "core/errorf.h"
#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"

namespace hv::install {

namespace fs = std::filesystem;

namespace {

constexpr char kFabricLaunchJar[] = "fabric-server-launch.jar";
constexpr char kFabricLauncherJar[] = "fabric-server-launcher.jar";
constexpr char kArgsFileName[] = "unix_args.txt";
#ifdef _WIN32
// Forge's installer writes its arguments twice: unix_args.txt joins the
// module path with ":", win_args.txt with ";", the separator Java on
// Windows reads. A pack with only the former is still looked for.
constexpr char kWindowsArgsFileName[] = "win_args.txt";
#endif

// The declared launcher jar in its cleaned, slash-separated form, or the
// refusal of a path that is not relative or leaves the server directory.
Result<std::string> CleanDeclaredJar(std::string_view declared) {
  const std::string slashed = ToSlash(declared);
  // Rooted and drive paths are refused before cleaning. Backslashes have become slashes by now, so
  // "\x.jar" is caught as rooted, and "C:x.jar" is caught by its volume name although it has no
  // slash.
  if (slashed.empty() || slashed.front() == '/' || HasVolumeName(slashed)) {
    return Error("install: server_pack: server_jar " + Quote(declared) +
                 " must be relative to the server dir");
  }
  std::string cleaned = CleanSlashPath(slashed);
  // The check needs the cleaned form: "./bin/../bin/launch.jar" becomes "bin/launch.jar" and
  // passes, while "a/../../x.jar" becomes "../x.jar" and is refused.
  if (EscapesRoot(cleaned)) {
    return Error("install: server_pack: server_jar " + Quote(declared) + " escapes the server dir");
  }
  return cleaned;
}

// Every loader but "neoforge" gets the Forge tree, so callers must have checked the name first, as
// Install does.
std::string LibrariesPrefix(std::string_view loader) {
  return loader == "neoforge" ? "libraries/net/neoforged/neoforge" : "libraries/net/minecraftforge/forge";
}

}  // namespace

// The allowlist is fixed here. A client made this way does not take the list of the asset that is
// later passed to Install.
ServerPackClient NewServerPackClient(const HostList& allow) {
  ServerPackClient c;
  c.native = std::make_shared<NativeDownloadClient>(NewNativeDownloadClient(allow));
  return c;
}

Result<std::string> ResolveFabricLaunchJar(const fs::path& server_dir, std::string_view server_jar) {
  if (!server_jar.empty()) {
    HV_ASSIGN_OR_RETURN(std::string cleaned, CleanDeclaredJar(server_jar));
    if (!IsFile(JoinCleaned(server_dir, cleaned))) {
      return Error("install: server_pack: declared server_jar " + Quote(server_jar) +
                   " not found in the extracted pack");
    }
    return cleaned;
  }
  // The order is the preference: a pack that holds both names boots from fabric-server-launch.jar.
  for (const char* name : {kFabricLaunchJar, kFabricLauncherJar}) {
    if (IsFile(server_dir / name)) return std::string(name);
  }
  return Errorf(
      "install: server_pack: no Fabric launcher jar ({} | {}) found at the server-pack root; this does not "
      "look "
      "like a Fabric server pack (pin server_jar if the launcher jar has a non-standard name)",
      kFabricLaunchJar, kFabricLauncherJar);
}

Result<std::string> ResolveForgeArgsFile(const fs::path& server_dir, std::string_view loader) {
  const std::string prefix = LibrariesPrefix(loader);
  const fs::path libs = JoinCleaned(server_dir, prefix);

  // Every <libs>/<any name>/unix_args.txt, in name order. The directory is
  // listed rather than globbed so that the server directory's own name can
  // never be read as a pattern.
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(libs, ec);
  // A missing libraries tree is no scan failure. The list of names stays empty and the search ends
  // in the "no args file" message below, which tells the user more than an open error would.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return Error("install: server_pack: scanning for the " + std::string(loader) + " args file: open " +
                 libs.string() + ": " + ec.message());
  }
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().string());
    }
    // A failed increment also moves the iterator to the end, so the error has to be looked at
    // after the loop. Without this check a partly read directory could hide a second loader
    // version, and the remaining one would pass as the single match.
    if (ec) {
      return Error("install: server_pack: scanning for the " + std::string(loader) + " args file: readdir " +
                   libs.string() + ": " + ec.message());
    }
  }
  // Directory iteration has no defined order; sorting keeps the list in the error message the same
  // from run to run.
  std::sort(names.begin(), names.end());

  std::vector<std::string> matched;
  std::vector<fs::path> kept;
  auto find = [&](const char* file_name) {
    for (const std::string& name : names) {
      const fs::path candidate = libs / name / file_name;
      std::error_code sec;
      // symlink_status looks at the entry itself, so a dangling link counts as present. Whatever
      // has the name goes into matched, which feeds the message, but just the entries that pass
      // IsFile go into kept, which decides the result. A directory called unix_args.txt therefore
      // does not compete with a real file.
      if (!fs::exists(fs::symlink_status(candidate, sec))) continue;
      matched.push_back(candidate.string());
      if (IsFile(candidate)) kept.push_back(candidate);
    }
  };
#ifdef _WIN32
  find(kWindowsArgsFileName);
  if (kept.empty()) {
    // Entries from the first search that were not files must not show up in a message about the
    // second.
    matched.clear();
    find(kArgsFileName);
  }
#else
  find(kArgsFileName);
#endif
  if (kept.empty()) {
    return Errorf(
        "install: server_pack: no {0} args file ({1}/<version>/{2}) found under the extracted libraries "
        "tree; this "
        "does not look like a modern (>= 1.17) {0} server pack (legacy Forge single-jar packs are not "
        "supported, "
        "and we never run a bundled run.sh/run.bat)",
        loader, prefix, kArgsFileName);
  }
  if (kept.size() > 1) {
    return Errorf(
        "install: server_pack: found {} {} args files under the libraries tree ({}); expected exactly one, "
        "refusing to guess which loader version to boot",
        kept.size(), loader, FormatList(matched));
  }

  const std::string rel = kept.front().lexically_relative(server_dir).generic_string();
  if (rel.empty()) {
    return Error("install: server_pack: resolving the " + std::string(loader) +
                 " args-file path: " + kept.front().string() + " is not under " + server_dir.string());
  }
  // Backslashes count as separators here too, as they would on Windows.
  const std::string cleaned = CleanSlashPath(ToSlash(rel));
  // This guards the result once more after the search. The volume check takes the raw relative
  // path, the other two the cleaned one.
  if (EscapesRoot(cleaned) || cleaned.front() == '/' || HasVolumeName(rel)) {
    return Error("install: server_pack: discovered " + std::string(loader) + " args file " + Quote(rel) +
                 " escapes the server dir");
  }
  // The path is cleaned again from rel, not taken from the checked copy, whose backslashes were
  // turned into slashes. Where a backslash is a legal character in a file name, the result must
  // still name the file found on disk.
  return CleanSlashPath(rel);
}

Result<ServerPackResult> ServerPackClient::Install(const Context& ctx, const ServerPackAsset* asset,
                                                   const fs::path& server_dir) const {
  if (asset == nullptr) return Error("install: server_pack: nil asset");
  if (asset->loader.empty()) return Error("install: server_pack: loader is required (fabric|forge|neoforge)");
  if (asset->loader != "fabric" && asset->loader != "forge" && asset->loader != "neoforge") {
    return Error("install: server_pack: unknown loader " + Quote(asset->loader) + " (fabric|forge|neoforge)");
  }
  // A declared launcher path that could never be used is refused before
  // anything is downloaded.
  if (asset->loader == "fabric" && !asset->server_jar.empty())
    HV_TRY(CleanDeclaredJar(asset->server_jar).error());

  auto native = ConfiguredOr(this->native, [&] { return NewNativeDownloadClient(asset->allowed_hosts); });
  const NativeAsset& archive = *asset;
  // An error here ends the install before any resolving. If resolving fails afterwards, the
  // unpacked pack is left where it is, so a later call can resolve again without another download.
  HV_TRY(native->Install(ctx, &archive, server_dir));

  ServerPackResult result;
  result.loader = asset->loader;
  if (asset->loader == "fabric") {
    HV_ASSIGN_OR_RETURN(result.launch_jar, ResolveFabricLaunchJar(server_dir, asset->server_jar));
  } else {
    HV_ASSIGN_OR_RETURN(result.args_file, ResolveForgeArgsFile(server_dir, asset->loader));
  }
  return result;
}

}  // namespace hv::install
