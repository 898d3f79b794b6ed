// Loopback fakes of the publishers of the Minecraft flavours and of Steam's
// CDN, speaking their documents as published: PaperMC's download service
// (Fill v3), the Fabric meta service, the Modrinth API v2 with its file
// hosts, and the SteamCMD bootstrap. Modpack archives are built with
// Python's zipfile, the way pack tools write them.
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "fakepub/publishers.h"
#include "support/loopback_server.h"

namespace hv::fakepub {

// --- PaperMC, Fill v3 ---------------------------------------------------------

// Every member has an initializer, so that brace lists may stop early.
struct PaperBuildSpec {
  int id = 0;
  std::string channel = "STABLE";
  std::string jar{};  // the jar's bytes; empty: the build lists no server download
  std::optional<std::string> claimed_sha256{};
  bool omit_sha256 = false;
};

// Serves /v3/projects/paper with `groups` (in the given order) and
// /v3/projects/paper/versions/<v>/builds; jars live under /v1/objects/ and
// are named by their URL, reached through `data_host` (another name of the
// loopback host).
class FakeFill {
 public:
  explicit FakeFill(std::string data_host = "localhost") : data_host_(std::move(data_host)) {
    host_.RequireUserAgent("halvorn-agent/");
  }

  FakeHost& Host() { return host_; }
  std::string Base() const { return host_.Url("/v3"); }

  void PublishVersions(const std::vector<std::pair<std::string, std::vector<std::string>>>& groups) {
    nlohmann::ordered_json versions = nlohmann::ordered_json::object();
    for (const auto& [g, list] : groups) versions[g] = list;
    host_.ServeJSON("/v3/projects/paper",
                    {{"project", {{"id", "paper"}, {"name", "Paper"}}}, {"versions", versions}});
  }

  static std::string JarPath(const std::string& version, int id) {
    return "/v1/objects/" + version + "-" + std::to_string(id) + "/paper-" + version + "-" +
           std::to_string(id) + ".jar";
  }
  std::string JarUrl(const std::string& version, int id) const {
    return host_.UrlVia(data_host_, JarPath(version, id));
  }

  // The builds in the order given (the service lists newest first).
  void PublishBuilds(const std::string& version, const std::vector<PaperBuildSpec>& builds) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const PaperBuildSpec& b : builds) {
      nlohmann::ordered_json build = {{"id", b.id},
                                      {"time", "2026-11-02T10:00:00.000Z"},
                                      {"channel", b.channel},
                                      {"commits", nlohmann::ordered_json::array()}};
      nlohmann::ordered_json downloads = nlohmann::ordered_json::object();
      if (!b.jar.empty()) {
        nlohmann::ordered_json sums = nlohmann::ordered_json::object();
        if (!b.omit_sha256)
          sums["sha256"] = b.claimed_sha256 ? *b.claimed_sha256 : DigestHex(DigestAlgo::kSha256, b.jar);
        downloads["server:default"] = {{"name", "paper-" + version + "-" + std::to_string(b.id) + ".jar"},
                                       {"checksums", sums},
                                       {"size", b.jar.size()},
                                       {"url", JarUrl(version, b.id)}};
        host_.Serve(JarPath(version, b.id), b.jar);
      }
      build["downloads"] = downloads;
      list.push_back(build);
    }
    host_.ServeJSON("/v3/projects/paper/versions/" + version + "/builds", list);
  }

 private:
  FakeHost host_;
  std::string data_host_;
};

// --- Fabric meta ----------------------------------------------------------------

class FakeFabricMeta {
 public:
  FakeHost& Host() { return host_; }
  std::string Base() const { return host_.Url(""); }

  using Entries = std::vector<std::pair<std::string, bool>>;  // version, stable
  static nlohmann::ordered_json List(const Entries& entries) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& [v, stable] : entries) out.push_back({{"version", v}, {"stable", stable}});
    return out;
  }
  void PublishGames(const Entries& e) { host_.ServeJSON("/v2/versions/game", List(e)); }
  void PublishLoaders(const Entries& e) {
    nlohmann::ordered_json list = List(e);
    for (auto& x : list) x["maven"] = "net.fabricmc:fabric-loader:" + x["version"].get<std::string>();
    host_.ServeJSON("/v2/versions/loader", list);
  }
  void PublishInstallers(const Entries& e) { host_.ServeJSON("/v2/versions/installer", List(e)); }
  static std::string LauncherPath(const std::string& game, const std::string& loader,
                                  const std::string& installer) {
    return "/v2/versions/loader/" + game + "/" + loader + "/" + installer + "/server/jar";
  }
  void PublishLauncher(const std::string& game, const std::string& loader, const std::string& installer,
                       std::string jar) {
    host_.Serve(LauncherPath(game, loader, installer), std::move(jar));
  }

 private:
  FakeHost host_;
};

// A small, well-formed jar (a zip with a manifest), made by the zip tool
// once per marker: the tool stamps the time, so the bytes are kept.
inline std::string SmallJar(const std::string& marker = "launcher") {
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  std::lock_guard lock(mu);
  auto it = made.find(marker);
  if (it == made.end()) {
    it = made.emplace(marker, MakeArchive({{"META-INF/MANIFEST.MF",
                                            {"Manifest-Version: 1.0\nMain-Class: " + marker + "\n"}}},
                                          "zip"))
             .first;
  }
  return it->second;
}

// --- Modrinth ---------------------------------------------------------------------

// A zip archive built by Python's zipfile with members in the given order;
// a name ending in "/" is a directory entry. Names are stored as given
// ("../x" and "/abs" included).
inline std::string PythonZip(const std::vector<std::pair<std::string, std::string>>& members) {
  TempDir work;
  nlohmann::json list = nlohmann::json::array();
  int i = 0;
  for (const auto& [name, data] : members) {
    const fs::path p = work / fs::path("m").concat(std::to_string(i++));
    WriteFile(p, data);
#if defined(_WIN32)
    list.push_back({name, HostPath(p)});
#else
    list.push_back({name, p.string()});
#endif
  }
  WriteFile(work / "list.json", list.dump());
  WriteFile(work / "make.py",
            "import json, sys, zipfile\n"
            "members = json.load(open(sys.argv[1]))\n"
            "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    for name, path in members:\n"
            "        if name.endswith('/'):\n"
            "            z.writestr(zipfile.ZipInfo(name), b'')\n"
            "        else:\n"
            "            z.writestr(name, open(path, 'rb').read())\n");
#if defined(_WIN32)
  if (!RunHostTool({"python3", HostPath(work / "make.py"), HostPath(work / "list.json"),
                    HostPath(work / "out.zip")})) {
    throw std::runtime_error("python zipfile failed");
  }
#else
  const std::string cmd = "python3 '" + (work / "make.py").string() + "' '" + (work / "list.json").string() +
                          "' '" + (work / "out.zip").string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("python zipfile failed");
#endif
  return FileText(work / "out.zip");
}

inline std::string Sha512(const std::string& data) { return DigestHex(DigestAlgo::kSha512, data); }

// One file of a pack's index.
struct IndexFile {
  std::string path{};
  std::string data{};                    // what its URLs serve when `urls` is empty
  std::vector<std::string> urls{};       // explicit URLs; empty: one URL on the fake
  std::optional<std::string> server{};   // env.server
  std::optional<std::string> claimed{};  // sha512 the index claims
};

// The Modrinth API and its file host on one loopback host.
class FakeModrinth {
 public:
  // The API asks for the agent's User-Agent; the file host takes any.
  FakeModrinth() { host_.RequireUserAgent("halvorn-agent (+", "/v2/"); }

  FakeHost& Host() { return host_; }
  const FakeHost& Host() const { return host_; }
  std::string Base() const { return host_.Url(""); }

  static std::string FilePath(const std::string& name) { return "/data/" + name; }
  std::string FileUrl(const std::string& name) const { return host_.Url(FilePath(name)); }

  // modrinth.index.json for `files`, with `deps` as dependencies; the files
  // are served at /data/<path>.
  nlohmann::ordered_json Index(const std::vector<IndexFile>& files,
                               const std::map<std::string, std::string>& deps, int format = 1,
                               const std::string& game = "minecraft") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const IndexFile& f : files) {
      nlohmann::ordered_json e = {{"path", f.path},
                                  {"hashes",
                                   {{"sha1", DigestHex(DigestAlgo::kSha1, f.data)},
                                    {"sha512", f.claimed ? *f.claimed : Sha512(f.data)}}}};
      if (f.server) e["env"] = {{"client", "required"}, {"server", *f.server}};
      std::vector<std::string> urls = f.urls;
      if (urls.empty()) {
        const std::string name = "f" + std::to_string(served_++) + ".bin";
        host_.Serve(FilePath(name), f.data);
        urls.push_back(FileUrl(name));
      }
      e["downloads"] = urls;
      e["fileSize"] = f.data.size();
      list.push_back(e);
    }
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    for (const auto& [k, v] : deps) d[k] = v;
    return {{"formatVersion", format},        {"game", game},  {"versionId", "6.5.0"},
            {"name", "Fabulously Optimized"}, {"files", list}, {"dependencies", d}};
  }

  // Publishes version `id` whose primary file is the .mrpack `pack`.
  void PublishVersion(const std::string& id, const std::string& pack,
                      std::optional<std::string> claimed_sha512 = std::nullopt, std::string url = "") {
    const std::string name = id + ".mrpack";
    host_.Serve(FilePath(name), pack);
    if (url.empty()) url = FileUrl(name);
    nlohmann::ordered_json doc = {{"id", id},
                                  {"project_id", "1KVo5zza"},
                                  {"version_number", "6.5.0"},
                                  {"files",
                                   {{{"hashes",
                                      {{"sha1", DigestHex(DigestAlgo::kSha1, pack)},
                                       {"sha512", claimed_sha512 ? *claimed_sha512 : Sha512(pack)}}},
                                     {"url", url},
                                     {"filename", "Fabulously.Optimized-6.5.0.mrpack"},
                                     {"primary", true},
                                     {"size", pack.size()}}}}};
    host_.ServeJSON("/v2/version/" + id, doc);
  }

 private:
  FakeHost host_;
  int served_ = 0;
};

// A .mrpack: the index first, then `extra` members in order.
inline std::string Mrpack(const nlohmann::ordered_json& index,
                          const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::vector<std::pair<std::string, std::string>> members{{"modrinth.index.json", index.dump(2)}};
  members.insert(members.end(), extra.begin(), extra.end());
  return PythonZip(members);
}

// --- SteamCMD ---------------------------------------------------------------------

// Stand-ins for the files of Valve's Linux bootstrap. steamcmd.sh starts
// linux32/steamcmd as a child and passes its status on, as the real script
// does. The program prints its working directory and arguments to
// "args.<n>" beside the script (n counts the runs in "attempts"), then
// follows line n of "plan": "<exit code>|<printf text>", or "hang|" to print
// a line and wait forever with the output still open ("child.pid" names
// it; "shell.pid" names the script).
inline ArchiveFiles SteamCMDStandIns() {
  static const char kShell[] =
      "#!/bin/sh\n"
      "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
      "echo $$ > \"$here/shell.pid\"\n"
      "\"$here/linux32/steamcmd\" \"$@\"\n"
      "exit $?\n";
  static const char kProgram[] =
      "#!/bin/sh\n"
      "state=$(cd \"$(dirname \"$0\")/..\" && pwd)\n"
      "n=$(cat \"$state/attempts\" 2>/dev/null || echo 0)\n"
      "n=$((n + 1))\n"
      "echo \"$n\" > \"$state/attempts\"\n"
      "printf '%s\\n' \"$(pwd)\" \"$@\" > \"$state/args.$n\"\n"
      "echo \"Redirecting stderr to '$state/logs/stderr.txt'\" >&2\n"
      "line=$(sed -n \"${n}p\" \"$state/plan\")\n"
      "code=${line%%|*}\n"
      "text=${line#*|}\n"
      "if [ \"$code\" = hang ]; then\n"
      "  echo $$ > \"$state/child.pid\"\n"
      "  echo \"Loading Steam API...OK\"\n"
      "  exec sleep 1000\n"
      "fi\n"
      "printf \"$text\"\n"
      "exit \"$code\"\n";
  return {{"steamcmd.sh", {kShell, fs::perms(0755)}}, {"linux32/steamcmd", {kProgram, fs::perms(0755)}}};
}

}  // namespace hv::fakepub
