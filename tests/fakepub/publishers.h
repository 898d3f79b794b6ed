// Loopback fakes of the publishers the installers download from (Mojang's
// manifest, version documents and jars; the Adoptium asset list and runtime
// archives; plain archive hosts), with real archives made by the real tar
// and zip tools, and a count of every request so that tests can tell a
// reuse from a download.
#pragma once

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "core/digest.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace hv::fakepub {

namespace fs = std::filesystem;

using testing::FileText;
using testing::TempDir;

inline void WriteFile(const fs::path& p, const std::string& data, fs::perms mode = fs::perms(0644)) {
  testing::PutFile(p, data);
  fs::permissions(p, mode);
}

// Temurin releases the tests publish for Java 21 and 25.
inline constexpr char kJre21[] = "jdk-21.0.5+11";
inline constexpr char kJre25[] = "jdk-25.0.1+8";

// Names of the directory's entries, for "nothing else was left here".
inline std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Files of an archive: relative path -> contents and mode.
struct ArchiveFile {
  std::string data;
  fs::perms mode = fs::perms(0644);
};
using ArchiveFiles = std::map<std::string, ArchiveFile>;

#if defined(_WIN32)
// The Windows test programs run under Wine on the Linux host, and the real
// tools are the host's: Wine starts a host program with ntdll's
// __wine_unix_spawnvp and names a Windows path's host file with kernel32's
// wine_get_unix_file_name. Windows itself has neither (nor Info-ZIP), so
// these archives are made only under Wine.
inline std::string HostPath(const fs::path& p) {
  using ToUnix = char*(WINAPI*)(LPCWSTR);
  static const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) throw std::runtime_error("archive tools: not running under Wine");
  char* unix_path = to_unix(fs::absolute(p).c_str());
  if (unix_path == nullptr) throw std::runtime_error("archive tools: no host path for " + p.string());
  std::string out = unix_path;
  ::HeapFree(::GetProcessHeap(), 0, unix_path);
  return out;
}

// Runs a host program to its end; true when it exited 0.
inline bool RunHostTool(std::vector<std::string> argv) {
  using Spawn = LONG(__cdecl*)(char* const*, int);
  static const auto spawn = reinterpret_cast<Spawn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
  if (spawn == nullptr) throw std::runtime_error("archive tools: not running under Wine");
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  return spawn(args.data(), 1) == 0;
}
#endif

// Builds an archive with the real tool: format "tar.gz", "tar.xz" or "zip".
inline std::string MakeArchive(const ArchiveFiles& files, const std::string& format) {
  TempDir work;
  const fs::path root = work / "root";
  fs::create_directories(root);
  for (const auto& [rel, f] : files) WriteFile(root / rel, f.data, f.mode);
  const fs::path out = work / ("out." + format);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  const char* flag = format == "tar.xz" ? "-cJf" : "-czf";
#if defined(_WIN32)
  std::vector<std::string> argv;
  if (format == "zip") {
    argv = {"sh", "-c", "cd \"$0\" && exec zip -qr \"$1\" .", HostPath(root), HostPath(out)};
  } else {
    argv = {"tar", flag, HostPath(out), "-C", HostPath(root)};
    argv.insert(argv.end(), names.begin(), names.end());
  }
  if (!RunHostTool(argv))
    throw std::runtime_error("archive tool failed: " + argv[0] + " for " + out.string());
#else
  std::string cmd;
  if (format == "zip") {
    cmd = "cd '" + root.string() + "' && zip -qr '" + out.string() + "' .";
  } else {
    cmd = "tar " + std::string(flag) + " '" + out.string() + "' -C '" + root.string() + "'";
    for (const std::string& n : names) cmd += " '" + n + "'";
  }
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("archive tool failed: " + cmd);
#endif
  return FileText(out);
}

// The answer of PaperMC's and Modrinth's APIs to a request without a
// client's own User-Agent.
inline void RefuseWithoutUserAgent(httplib::Response& res) {
  res.status = 403;
  res.set_content(R"({"error":"a specific User-Agent is required"})", "application/json");
}

// One loopback HTTP host answering from a table of routes, counting
// requests. When a User-Agent rule is set, a request without a specific one
// (missing, or a generic client's) is answered 403, as PaperMC and Modrinth
// do.
class FakeHost {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // for redirects
    std::string type = "application/octet-stream";
  };

  FakeHost() {
    srv_.Server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lock(mu_);
        ++hits_[req.path];
        ++total_;
        targets_[req.path] = req.target;
        const std::string ua = req.get_header_value("User-Agent");
        agents_[req.path] = ua;
        if (ua_prefix_ && req.path.rfind(gated_paths_, 0) == 0 && ua.rfind(*ua_prefix_, 0) != 0) {
          RefuseWithoutUserAgent(res);
          return;
        }
        auto it = routes_.find(req.path);
        if (it == routes_.end()) {
          res.status = 404;
          return;
        }
        a = it->second;
      }
      res.status = a.status;
      if (!a.location.empty()) res.set_header("Location", a.location);
      res.set_content(a.body, a.type);
    });
    srv_.Start();
  }

  // Requests for paths under `paths` whose User-Agent does not begin with
  // `prefix` get 403.
  void RequireUserAgent(std::string prefix, std::string paths = "/") {
    std::lock_guard lock(mu_);
    ua_prefix_ = std::move(prefix);
    gated_paths_ = std::move(paths);
  }

  void Set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(a);
  }
  void Serve(const std::string& path, std::string body, int status = 200) {
    Set(path, Answer{status, std::move(body), ""});
  }
  void ServeJSON(const std::string& path, const nlohmann::ordered_json& doc) {
    Set(path, Answer{200, doc.dump(), "", "application/json"});
  }
  void Redirect(const std::string& path, std::string location, int status = 302) {
    Set(path, Answer{status, "", std::move(location), "text/plain"});
  }
  void Remove(const std::string& path) {
    std::lock_guard lock(mu_);
    routes_.erase(path);
  }

  int Hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  // Requests to paths beginning with `prefix`.
  int HitsUnder(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [p, c] : hits_)
      if (p.rfind(prefix, 0) == 0) n += c;
    return n;
  }
  int Total() const {
    std::lock_guard lock(mu_);
    return total_;
  }
  // The request target (path and query) last asked for at `path`.
  std::string Target(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = targets_.find(path);
    return it == targets_.end() ? "" : it->second;
  }
  // The User-Agent of the last request for `path`.
  std::string UserAgent(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = agents_.find(path);
    return it == agents_.end() ? "" : it->second;
  }

  int port() const { return srv_.port(); }
  std::string Base() const { return srv_.Base(); }
  std::string Url(const std::string& path) const { return srv_.Url(path); }
  // The same route through another name of the loopback host.
  std::string UrlVia(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port()) + path;
  }
  void Stop() { srv_.Stop(); }

 private:
  testing::LoopbackServer srv_;
  mutable std::mutex mu_;
  std::optional<std::string> ua_prefix_;
  std::string gated_paths_;
  std::map<std::string, Answer> routes_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> targets_;
  std::map<std::string, std::string> agents_;
  int total_ = 0;
};

// Mojang and Adoptium on one loopback host, at their real paths.
class Publishers {
 public:
  static constexpr const char* kManifestPath = "/mc/game/version_manifest_v2.json";

  struct Version {
    std::string id;
    std::string jar;
    std::optional<int> java_major;
    bool has_server = true;
    // Overrides of what the version document claims.
    std::optional<int64_t> claimed_size;
    std::optional<std::string> claimed_sha1;
  };
  static Version MakeVersion(std::string id, std::string jar, std::optional<int> java_major = std::nullopt) {
    Version v;
    v.id = std::move(id);
    v.jar = std::move(jar);
    v.java_major = java_major;
    return v;
  }

  Publishers() = default;

  FakeHost& Host() { return host_; }
  std::string ManifestUrl() const { return host_.Url(kManifestPath); }
  std::string AdoptiumBase() const { return host_.Base(); }

  static std::string VersionPath(const std::string& id) { return "/v1/packages/" + id + ".json"; }
  static std::string JarPath(const std::string& id) { return "/v1/objects/" + id + "/server.jar"; }

  // Publishes the manifest naming `versions` (in order) with `latest` as
  // latest.release, each version's document and jar.
  void PublishMojang(const std::string& latest, const std::vector<Version>& versions) {
    nlohmann::json list = nlohmann::json::array();
    for (const Version& v : versions) {
      list.push_back(
          {{"id", v.id}, {"type", "release"}, {"url", host_.Url(VersionPath(v.id))}, {"sha1", "x"}});
      nlohmann::json doc = {{"id", v.id}};
      if (v.has_server) {
        doc["downloads"]["server"] = {
            {"url", host_.Url(JarPath(v.id))},
            {"sha1", v.claimed_sha1 ? *v.claimed_sha1 : DigestHex(DigestAlgo::kSha1, v.jar)},
            {"size", v.claimed_size ? *v.claimed_size : static_cast<int64_t>(v.jar.size())}};
      }
      if (v.java_major)
        doc["javaVersion"] = {{"component", "java-runtime-delta"}, {"majorVersion", *v.java_major}};
      host_.Serve(VersionPath(v.id), doc.dump());
      host_.Serve(JarPath(v.id), v.jar);
    }
    manifest_ =
        nlohmann::json{{"latest", {{"release", latest}, {"snapshot", latest}}}, {"versions", list}}.dump();
    host_.Serve(kManifestPath, manifest_);
  }
  const std::string& manifest() const { return manifest_; }

  // A runtime archive holding `java_rel` (for example
  // "jdk-21+35-jre/bin/java") as a small shell script.
  static std::string RuntimeArchive(const std::string& java_rel = "jdk-21.0.5+11-jre/bin/java") {
    ArchiveFiles files;
    files[java_rel] = {"#!/bin/sh\necho fake java\n", fs::perms(0755)};
    const std::string top = java_rel.substr(0, java_rel.find('/'));
    if (top != "bin") files[top + "/release"] = {"JAVA_VERSION=\"21\"\n"};
    return MakeArchive(files, "tar.gz");
  }

  static std::string AssetsPath(int major) {
    return "/v3/assets/latest/" + std::to_string(major) + "/hotspot";
  }
  static std::string RuntimePath(const std::string& release) { return "/jre/" + release + ".tar.gz"; }

  // Publishes `release` as the newest JRE of `major` for this platform,
  // with `archive` as its download. `records` may add records before it.
  void PublishRuntime(int major, const std::string& release, const std::string& archive,
                      nlohmann::json before = nlohmann::json::array()) {
    nlohmann::json list = std::move(before);
    list.push_back(RuntimeRecord(release, archive));
    host_.Serve(AssetsPath(major), list.dump());
    host_.Serve(RuntimePath(release), archive);
  }

  nlohmann::json RuntimeRecord(const std::string& release, const std::string& archive, std::string os = "",
                               std::string arch = "", std::string image = "jre") const {
    if (os.empty()) os = "linux";
#if defined(__aarch64__)
    if (arch.empty()) arch = "aarch64";
#else
    if (arch.empty()) arch = "x64";
#endif
    return {{"release_name", release},
            {"vendor", "eclipse"},
            {"binary",
             {{"os", os},
              {"architecture", arch},
              {"image_type", image},
              {"package",
               {{"name", release + ".tar.gz"},
                {"link", host_.Url(RuntimePath(release))},
                {"checksum", DigestHex(DigestAlgo::kSha256, archive)},
                {"size", archive.size()}}}}}};
  }

 private:
  FakeHost host_;
  std::string manifest_;
};

}  // namespace hv::fakepub
