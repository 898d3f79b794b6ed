/*
 * Installs a Modrinth modpack into a server directory. InstallModpack drives the work: the version
 * document names the archive, the archive yields the index, and the index yields the loader and
 * the file list. The client holds configuration alone and its methods are const, so what one step
 * learns reaches the next as plain values. The order carries meaning: the index is checked in full
 * before the loader is provisioned, then come the index files, and the overrides last so that they
 * land on top. Failures travel upward as Error or Result values and gain their "install:" context
 * on the way.
 */
#include "install/modrinth.h"

#include <system_error>
#include <utility>

#include "core/configured.h"
#include "core/errorf.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/strings.h"
#include "install/archive.h"
#include "install/download.h"
#include "install/fsstage.h"
#include "install/internal/jsondoc.h"
#include "install/publisher.h"

namespace hv::install {

namespace fs = std::filesystem;
namespace jsondoc = internal::jsondoc;
using jsondoc::OrderedJson;

const HostList& ModrinthAPIHosts() {
  static const HostList kHosts{kModrinthAPIHost};
  return kHosts;
}

const HostList& ModrinthDownloadHosts() {
  static const HostList kHosts{"cdn.modrinth.com", "github.com", "raw.githubusercontent.com", "gitlab.com"};
  return kHosts;
}

std::string_view LoaderWord(ModrinthLoader loader) {
  switch (loader) {
    case ModrinthLoader::kFabric:
      return "fabric";
    case ModrinthLoader::kQuilt:
      return "quilt";
    case ModrinthLoader::kForge:
      return "forge";
    case ModrinthLoader::kNeoForge:
      return "neoforge";
  }
  // Reached only by a value outside the four enumerators. With no default case, a compiler can
  // warn when a new loader is added but not handled here.
  return "";
}

ModrinthClient ModrinthClient::Default() {
  ModrinthClient c;
  c.http = std::make_shared<net::Client>(net::ClientOptions{.timeout = kModrinthTimeout});
  c.api_base = kModrinthAPIBase;
  return c;
}

// The reference points either into this client's shared_ptr or at a function-local static, so it
// must not outlive the client when `http` is set. The static is built once, on first use, and
// shared by all clients without one of their own.
const net::Client& ModrinthClient::Http() const {
  if (http) return *http;
  static const net::Client kFallback(net::ClientOptions{.timeout = kModrinthTimeout});
  return kFallback;
}

// An empty list selects the built-in one, so it cannot be used to mean "allow no host". Both
// branches are const lvalues, because the method is const, and so the reference binds to the real
// list and not to a temporary copy.
const HostList& ModrinthClient::APIAllow() const {
  return api_hosts.empty() ? ModrinthAPIHosts() : api_hosts;
}

const HostList& ModrinthClient::DownloadAllow() const {
  return download_hosts.empty() ? ModrinthDownloadHosts() : download_hosts;
}

Result<std::string> ModrinthClient::FetchJSON(const Context& ctx, const std::string& url) const {
  // Comes before the request, so an api_base on a host outside the list fails without network use.
  HV_TRY(CheckHostAllowlist(url, APIAllow(), "modrinth api"));
  return FetchJson(ctx, Http(), url, kModrinthDocumentCap, net::Headers{{"User-Agent", ModrinthUserAgent()}});
}

// --- Documents ---------------------------------------------------------------

namespace {

// Copies an object of strings into `out`. An absent key leaves `out` as it was and counts as
// success, which means callers must check for the entries they need. After a mismatch `out` may
// already hold the entries read before it.
Error ReadStringMap(const OrderedJson& obj, std::string_view key, std::map<std::string, std::string>* out) {
  const OrderedJson* m = jsondoc::Member(obj, key);
  if (m == nullptr) return {};
  HV_TRY(jsondoc::ExpectObject(*m, "field " + std::string(key)));
  for (const auto& [k, v] : m->items()) {
    // A null value counts as absent: {"sha512": "ab", "sha1": null} yields one entry, not an
    // error. Any other type that is not a string fails the document.
    if (v.is_null()) continue;
    if (!v.is_string()) return jsondoc::Mismatch(v, "field " + std::string(key) + " of type string");
    (*out)[k] = v.get<std::string>();
  }
  return {};
}

}  // namespace

// Reads into a local value and returns at the first mismatch, so callers get a whole version or an
// error and no half-filled one. Fields not read here are ignored.
Result<ModrinthVersion> ParseModrinthVersion(std::string_view body) {
  HV_ASSIGN_OR_RETURN(OrderedJson doc, jsondoc::Parse<OrderedJson>(body));
  HV_TRY(jsondoc::ExpectObject(doc, "modrinth version"));
  ModrinthVersion v;
  HV_TRY(jsondoc::ReadString(doc, "id", &v.id));
  HV_TRY(jsondoc::ReadString(doc, "version_number", &v.version_number));
  // Without "files" the list stays empty and parsing succeeds; it is PrimaryMrpackFile that then
  // refuses the version.
  if (const OrderedJson* files = jsondoc::Member(doc, "files")) {
    HV_TRY(jsondoc::ExpectArray(*files, "field files"));
    for (const OrderedJson& f : *files) {
      HV_TRY(jsondoc::ExpectObject(f, "field files"));
      ModrinthVersionFile file;
      HV_TRY(jsondoc::ReadString(f, "url", &file.url));
      HV_TRY(jsondoc::ReadString(f, "filename", &file.filename));
      HV_TRY(jsondoc::ReadBool(f, "primary", &file.primary));
      HV_TRY(ReadStringMap(f, "hashes", &file.hashes));
      HV_TRY(jsondoc::ReadInt(f, "size", &file.size));
      v.files.push_back(std::move(file));
    }
  }
  return v;
}

// Checks the form of the document only. The format version, game, loader, paths and hosts are
// judged later by InstallModpack and the methods it calls.
Result<ModpackIndex> ParseModpackIndex(std::string_view body) {
  HV_ASSIGN_OR_RETURN(OrderedJson doc, jsondoc::Parse<OrderedJson>(body));
  HV_TRY(jsondoc::ExpectObject(doc, "modpack index"));
  ModpackIndex idx;
  HV_TRY(jsondoc::ReadInt(doc, "formatVersion", &idx.format_version));
  HV_TRY(jsondoc::ReadString(doc, "game", &idx.game));
  HV_TRY(jsondoc::ReadString(doc, "versionId", &idx.version_id));
  HV_TRY(jsondoc::ReadString(doc, "name", &idx.name));
  HV_TRY(ReadStringMap(doc, "dependencies", &idx.dependencies));
  if (const OrderedJson* files = jsondoc::Member(doc, "files")) {
    HV_TRY(jsondoc::ExpectArray(*files, "field files"));
    for (const OrderedJson& f : *files) {
      HV_TRY(jsondoc::ExpectObject(f, "field files"));
      ModpackIndexFile file;
      HV_TRY(jsondoc::ReadString(f, "path", &file.path));
      HV_TRY(ReadStringMap(f, "hashes", &file.hashes));
      // Without "env" the optional stays unset; with it, the optional is set even when the string
      // read is empty. SkippedOnServer treats both as a file to install.
      if (const OrderedJson* env = jsondoc::Member(f, "env")) {
        HV_TRY(jsondoc::ExpectObject(*env, "field env"));
        std::string server;
        HV_TRY(jsondoc::ReadString(*env, "server", &server));
        file.env_server = std::move(server);
      }
      if (const OrderedJson* downloads = jsondoc::Member(f, "downloads")) {
        HV_TRY(jsondoc::ExpectArray(*downloads, "field downloads"));
        for (const OrderedJson& d : *downloads) {
          // Unlike the values in ReadStringMap, a null here is an error, since it is not a string.
          if (!d.is_string()) return jsondoc::Mismatch(d, "field downloads of type string");
          file.downloads.push_back(d.get<std::string>());
        }
      }
      HV_TRY(jsondoc::ReadInt(f, "fileSize", &file.file_size));
      idx.files.push_back(std::move(file));
    }
  }
  return idx;
}

// Scans once, returning early at a primary match and otherwise remembering the first match. The
// result is a copy, so it does not depend on `version` staying alive.
Result<ModrinthVersionFile> PrimaryMrpackFile(const ModrinthVersion& version) {
  const ModrinthVersionFile* first = nullptr;
  for (const ModrinthVersionFile& f : version.files) {
    const std::string name = AsciiStrToLower(f.filename);
    // ".mrpack" is 7 characters long. The size test must come first: for a shorter name, size() -
    // 7 would wrap around and compare() would throw out_of_range.
    if (name.size() < 7 || name.compare(name.size() - 7, 7, ".mrpack") != 0) continue;
    if (f.primary) return f;
    if (first == nullptr) first = &f;
  }
  if (first == nullptr) return Errorf("install: modrinth version {} has no .mrpack file", version.id);
  return *first;
}

// Walks the members until the index turns up and returns there, so a second member of the same
// name is not looked at.
Result<ModpackIndex> ReadModpackIndex(const fs::path& archive) {
  auto zip = ZipReader::Open(archive);
  if (!zip.ok()) return Wrap(zip.error(), "install: open .mrpack: ");
  for (;;) {
    // Two outcomes end the walk: a failed Result means the archive could not be read, while a
    // false value means there are no more members.
    auto more = zip->Next();
    if (!more.ok()) return Wrap(more.error(), "install: open .mrpack: ");
    if (!*more) break;
    // The whole name must match, case included, so "pack/modrinth.index.json" does not count.
    if (zip->member().name != "modrinth.index.json") continue;
    auto body = zip->ReadAll(kModrinthDocumentCap);
    if (!body.ok()) return Wrap(body.error(), "install: read modrinth.index.json: ");
    auto idx = ParseModpackIndex(*body);
    if (!idx.ok()) return Wrap(idx.error(), "install: parse modrinth.index.json: ");
    return idx;
  }
  return Error("install: .mrpack has no modrinth.index.json");
}

Result<ResolvedLoader> ResolveLoader(const std::map<std::string, std::string>& dependencies) {
  // Folds an absent key and an empty version into the same empty string, so both read as "not
  // pinned" below.
  auto get = [&](const char* key) -> std::string {
    auto it = dependencies.find(key);
    return it == dependencies.end() ? std::string() : it->second;
  };
  ResolvedLoader r;
  r.mc_version = get("minecraft");
  if (r.mc_version.empty()) return Error("install: modpack manifest pins no minecraft version");
  const std::pair<const char*, ModrinthLoader> keys[] = {{"fabric-loader", ModrinthLoader::kFabric},
                                                         {"quilt-loader", ModrinthLoader::kQuilt},
                                                         {"forge", ModrinthLoader::kForge},
                                                         {"neoforge", ModrinthLoader::kNeoForge}};
  // Counts the loaders with a version. Forge 47.2.0 together with fabric-loader 0.16.5 gives 2 and
  // is refused; an empty fabric-loader next to that forge gives 1 and resolves to forge. With
  // several, `r` holds the last one in table order, but the check on `kept` keeps it from being
  // returned.
  int kept = 0;
  for (const auto& [key, loader] : keys) {
    std::string v = get(key);
    if (v.empty()) continue;
    ++kept;
    r.loader = loader;
    r.loader_version = std::move(v);
  }
  if (kept == 0) return Error("install: modpack manifest names no supported loader");
  if (kept > 1) return Error("install: modpack manifest names multiple loaders (ambiguous)");
  return r;
}

// Makes one full pass over the archive per prefix, so the result does not depend on the order of
// members inside the zip. A path present in both trees is written twice and adds 2 to the count.
// An error stops the work and leaves the files already written in place.
Result<int64_t> ApplyOverrides(const fs::path& archive, const fs::path& server_dir) {
  int64_t written = 0;
  // server-overrides/ comes second, so its files win over those of overrides/.
  for (const std::string prefix : {"overrides/", "server-overrides/"}) {
    // Opened anew for each prefix, because the previous pass has read its reader to the end.
    auto zip = ZipReader::Open(archive);
    if (!zip.ok()) return Wrap(zip.error(), "install: open .mrpack for overrides: ");
    for (;;) {
      auto more = zip->Next();
      if (!more.ok()) return Wrap(more.error(), "install: open .mrpack for overrides: ");
      if (!*more) break;
      const ZipMember& m = zip->member();
      // The match is anchored at the start and includes the slash, so the "overrides/" pass takes
      // neither "server-overrides/a" nor "overrides-old/a".
      if (m.name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rel = ToSlash(std::string_view(m.name).substr(prefix.size()));
      // Directory members create nothing by themselves; "overrides/" leaves an empty `rel`. An
      // empty directory in the pack therefore does not appear on the server.
      if (rel.empty() || m.is_dir || rel.back() == '/') continue;
      // Archive names are input from the pack: "overrides/../x" becomes "../x", which is refused
      // here and ends the install instead of being skipped.
      auto dest = SecureJoin(server_dir, rel);
      if (!dest.ok()) return Wrapf(dest.error(), "install: override {}: ", Quote(m.name));
      // Reads the member the reader currently stands on, so it has to run before the next call to
      // Next().
      if (Error e = WriteZipEntry(*zip, *dest, static_cast<int64_t>(kOverrideEntryCap))) {
        return Wrapf(e, "install: write override {}: ", Quote(m.name));
      }
      ++written;
    }
  }
  return written;
}

// --- Operations --------------------------------------------------------------

Result<ModrinthVersion> ModrinthClient::FetchVersion(const Context& ctx, std::string_view version_id) const {
  // A configured base may end in slashes; the loop below strips them so that the path joins with
  // exactly one.
  std::string base = api_base.empty() ? std::string(kModrinthAPIBase) : api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto body = FetchJSON(ctx, base + "/v2/version/" + PathSegment(version_id));
  if (!body.ok()) return Wrapf(body.error(), "install: modrinth version {}: ", version_id);
  auto v = ParseModrinthVersion(*body);
  if (!v.ok()) return Wrap(v.error(), "install: parse modrinth version: ");
  return v;
}

// Passes on just the error of the download, which is falsy on success. It runs no host check of
// its own: InstallModpack and InstallIndexFile check the URL against DownloadAllow() before
// calling it, and a new caller has to do the same.
Error ModrinthClient::DownloadVerified(const Context& ctx, const std::string& url, const std::string& sha512,
                                       const fs::path& dest, uint64_t cap, const std::string& label) const {
  return VerifiedDownload(ctx, Http(), url, dest, ModrinthDownload(label, sha512, cap)).error();
}

// Returns the destination path when the entry is acceptable. The first failing check decides the
// message, which is why callers add the file's path to it.
Result<fs::path> ModrinthClient::CheckIndexFile(const fs::path& server_dir,
                                                const ModpackIndexFile& file) const {
  if (file.downloads.empty()) return Error("no download url");
  auto sha = file.hashes.find("sha512");
  // Only "sha512" counts; an entry with nothing but another digest is refused, as there would be
  // nothing to verify the download against.
  if (sha == file.hashes.end() || sha->second.empty()) return Error("no sha512 (refusing unverifiable file)");
  HV_ASSIGN_OR_RETURN(fs::path dest, SecureJoin(server_dir, file.path));
  // All URLs must pass, not just one. A disallowed mirror refuses the file even if a good URL
  // precedes it.
  for (const std::string& url : file.downloads)
    HV_TRY(CheckHostAllowlist(url, DownloadAllow(), "modpack file"));
  return dest;
}

Error ModrinthClient::InstallIndexFile(const Context& ctx, const fs::path& server_dir,
                                       const ModpackIndexFile& file) const {
  HV_ASSIGN_OR_RETURN(fs::path dest, CheckIndexFile(server_dir, file));
  // at() cannot throw here, because CheckIndexFile has already found a non-empty "sha512".
  const std::string& sha512 = file.hashes.at("sha512");
  Error last;
  for (const std::string& url : file.downloads) {
    last = DownloadVerified(ctx, url, sha512, dest, kModpackFileCap, "modpack file");
    if (!last) return {};
    // A cancelled install does not try the next mirror.
    if (ctx.done()) return last;
  }
  // Holds the error of the last URL tried; earlier ones are overwritten. The list is not empty at
  // this point, since CheckIndexFile refuses an empty one, so this is a real error and not a
  // default value.
  return last;
}

namespace {

// Only the exact word "unsupported" skips a file. "optional", "required" and a missing env are all
// installed.
bool SkippedOnServer(const ModpackIndexFile& f) { return f.env_server && *f.env_server == "unsupported"; }

}  // namespace

Result<ModpackResult> ModrinthClient::InstallModpack(const Context& ctx, std::string_view project,
                                                     std::string_view version_id,
                                                     std::string_view pinned_sha512,
                                                     const fs::path& server_dir) const {
  (void)project;  // the pack's slug names it for people; the version id pins it
  // Stands before FetchVersion, so an empty id causes no request.
  if (version_id.empty()) return Error("install: modpack version_id is required (never resolve 'latest')");
  HV_ASSIGN_OR_RETURN(ModrinthVersion version, FetchVersion(ctx, version_id));
  HV_ASSIGN_OR_RETURN(ModrinthVersionFile pack, PrimaryMrpackFile(version));
  const std::string sha = pack.hashes.count("sha512") ? pack.hashes.at("sha512") : "";
  if (sha.empty())
    return Errorf("install: modrinth version {} .mrpack has no sha512 (unverifiable)", version_id);
  // The pin is optional and is compared without regard to case, as hex digits may come in either.
  // With no pin, the digest from the API is still what the archive is verified against.
  if (!pinned_sha512.empty() && !EqualsIgnoreCase(pinned_sha512, sha)) {
    return Errorf("install: .mrpack hash pin mismatch: recipe pins {}, modrinth api says {}", pinned_sha512,
                  sha);
  }
  // The pack itself comes only from the hosts its files may come from.
  HV_TRY(CheckHostAllowlist(pack.url, DownloadAllow(), "modpack"));

  const fs::path archive = server_dir / kMrpackDownloadName;
  // Removes the archive on every return from here on, success included. It is declared before the
  // download so that a failed download is covered too, and it lives to the end of the function
  // because ApplyOverrides still reads the archive.
  struct RemoveArchive {
    fs::path path;
    ~RemoveArchive() { RemoveQuietly(path); }
  } remove_archive{archive};
  HV_TRY(DownloadVerified(ctx, pack.url, sha, archive, kModpackArchiveCap, "mrpack"));

  HV_ASSIGN_OR_RETURN(ModpackIndex index, ReadModpackIndex(archive));
  // Checked before the other index fields are acted on, since another format version could give
  // them a different meaning.
  if (index.format_version != 1) {
    return Errorf("install: unsupported modpack formatVersion {} (this agent speaks 1)",
                  index.format_version);
  }
  // A missing or empty game is accepted; only a different, named one is refused.
  if (!index.game.empty() && index.game != "minecraft") {
    return Error("install: unsupported modpack game " + Quote(index.game) + " (minecraft only)");
  }
  HV_ASSIGN_OR_RETURN(ResolvedLoader loader, ResolveLoader(index.dependencies));
  switch (loader.loader) {
    case ModrinthLoader::kForge:
    case ModrinthLoader::kNeoForge:
      return Error("install: modpack requires the " + Quote(LoaderWord(loader.loader)) +
                   " loader, which this agent does not support yet (Fabric/Quilt packs only; Forge/NeoForge "
                   "wait on the Forge flavor)");
    case ModrinthLoader::kQuilt:
      // Only Fabric is provisioned: a Quilt pack on the Fabric loader would
      // half work, so it is refused like the other loaders.
      return Error("install: modpack requires the " + Quote(LoaderWord(loader.loader)) +
                   " loader, which this agent does not support yet (Fabric packs only)");
    case ModrinthLoader::kFabric:
      break;
  }

  // Everything that can be refused from the index is refused before the
  // network is used for any of it.
  for (const ModpackIndexFile& f : index.files) {
    // Skipped entries escape the checks as well, so a client-only file with an unlisted host does
    // not block a server install. The download loop must use the same test, or it would meet files
    // not checked here.
    if (SkippedOnServer(f)) continue;
    auto checked = CheckIndexFile(server_dir, f);
    if (!checked.ok()) return Wrapf(checked.error(), "install: modpack file {}: ", Quote(f.path));
  }

  // `this->` is required: the local variable has the same name and is already in scope in its own
  // initializer.
  auto fabric = ConfiguredOr(this->fabric, FabricClient::Default);
  auto launcher = fabric->InstallServer(ctx, loader.mc_version, server_dir);
  if (!launcher.ok()) return Wrap(launcher.error(), "install: provision fabric loader for modpack: ");

  ModpackResult result;
  result.loader = loader.loader;
  result.mc_version = loader.mc_version;
  // Taken from the pack's manifest, not from the result of InstallServer.
  result.loader_id = loader.loader_version;
  for (const ModpackIndexFile& f : index.files) {
    if (SkippedOnServer(f)) continue;
    if (Error e = InstallIndexFile(ctx, server_dir, f))
      return Wrapf(e, "install: modpack file {}: ", Quote(f.path));
    // Counts index files that are in place afterwards, including those a reinstall found already
    // verified. The loader's launcher is not counted.
    ++result.files_written;
  }
  // Runs after the index files, so an override with the same path replaces the downloaded file.
  HV_ASSIGN_OR_RETURN(int64_t overrides, ApplyOverrides(archive, server_dir));
  result.files_written += overrides;
  return result;
}

}  // namespace hv::install
