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

#include "core/digest.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace hv::fakepub {

namespace fs = std::filesystem;

using testing::TempDir;

inline void writeFile(const fs::path& p, const std::string& data, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, mode);
}

inline std::string readFile(const fs::path& p) {
  std::string out;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[8192];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Names of the directory's entries, for "nothing else was left here".
inline std::vector<std::string> listDir(const fs::path& dir) {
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

// Builds an archive with the real tool: format "tar.gz", "tar.xz" or "zip".
inline std::string makeArchive(const ArchiveFiles& files, const std::string& format) {
  TempDir work;
  const fs::path root = work / "root";
  fs::create_directories(root);
  for (const auto& [rel, f] : files) writeFile(root / rel, f.data, f.mode);
  const fs::path out = work / ("out." + format);
  std::string cmd;
  if (format == "zip") {
    cmd = "cd '" + root.string() + "' && zip -qr '" + out.string() + "' .";
  } else {
    const char* flag = format == "tar.xz" ? "-cJf" : "-czf";
    std::string names;
    for (const auto& e : fs::directory_iterator(root)) names += " '" + e.path().filename().string() + "'";
    cmd = "tar " + std::string(flag) + " '" + out.string() + "' -C '" + root.string() + "'" + names;
  }
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("archive tool failed: " + cmd);
  return readFile(out);
}

// One loopback HTTP host answering from a table of routes, counting requests.
class FakeHost {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // for redirects
  };

  FakeHost() {
    srv_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lock(mu_);
        ++hits_[req.path];
        ++total_;
        targets_[req.path] = req.target;
        auto it = routes_.find(req.path);
        if (it == routes_.end()) {
          res.status = 404;
          return;
        }
        a = it->second;
      }
      res.status = a.status;
      if (!a.location.empty()) res.set_header("Location", a.location);
      res.set_content(a.body, "application/octet-stream");
    });
    srv_.start();
    // A stop() that comes before the listening thread runs would be lost
    // and the join would wait forever: wait until it serves.
    while (!srv_.server().is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(a);
  }
  void serve(const std::string& path, std::string body, int status = 200) {
    set(path, Answer{status, std::move(body), ""});
  }
  void redirect(const std::string& path, std::string location, int status = 302) {
    set(path, Answer{status, "", std::move(location)});
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    routes_.erase(path);
  }

  int hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  int total() const {
    std::lock_guard lock(mu_);
    return total_;
  }
  // The request target (path and query) last asked for at `path`.
  std::string target(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = targets_.find(path);
    return it == targets_.end() ? "" : it->second;
  }

  int port() const { return srv_.port(); }
  std::string base() const { return srv_.base(); }
  std::string url(const std::string& path) const { return srv_.url(path); }
  // The same route through another name of the loopback host.
  std::string urlVia(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port()) + path;
  }
  void stop() { srv_.stop(); }

 private:
  testing::LoopbackServer srv_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> routes_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> targets_;
  int total_ = 0;
};

// Mojang and Adoptium on one loopback host, at their real paths.
class Publishers {
 public:
  static constexpr const char* kManifestPath = "/mc/game/version_manifest_v2.json";

  struct Version {
    std::string id;
    std::string jar;
    std::optional<int> javaMajor;
    bool hasServer = true;
    // Overrides of what the version document claims.
    std::optional<int64_t> claimedSize;
    std::optional<std::string> claimedSha1;
  };
  static Version version(std::string id, std::string jar, std::optional<int> javaMajor = std::nullopt) {
    Version v;
    v.id = std::move(id);
    v.jar = std::move(jar);
    v.javaMajor = javaMajor;
    return v;
  }

  Publishers() = default;

  FakeHost& host() { return host_; }
  std::string manifestURL() const { return host_.url(kManifestPath); }
  std::string adoptiumBase() const { return host_.base(); }

  static std::string versionPath(const std::string& id) { return "/v1/packages/" + id + ".json"; }
  static std::string jarPath(const std::string& id) { return "/v1/objects/" + id + "/server.jar"; }

  // Publishes the manifest naming `versions` (in order) with `latest` as
  // latest.release, each version's document and jar.
  void publishMojang(const std::string& latest, const std::vector<Version>& versions) {
    nlohmann::json list = nlohmann::json::array();
    for (const Version& v : versions) {
      list.push_back(
          {{"id", v.id}, {"type", "release"}, {"url", host_.url(versionPath(v.id))}, {"sha1", "x"}});
      nlohmann::json doc = {{"id", v.id}};
      if (v.hasServer) {
        doc["downloads"]["server"] = {
            {"url", host_.url(jarPath(v.id))},
            {"sha1", v.claimedSha1 ? *v.claimedSha1 : digest_hex(DigestAlgo::Sha1, v.jar)},
            {"size", v.claimedSize ? *v.claimedSize : static_cast<int64_t>(v.jar.size())}};
      }
      if (v.javaMajor)
        doc["javaVersion"] = {{"component", "java-runtime-delta"}, {"majorVersion", *v.javaMajor}};
      host_.serve(versionPath(v.id), doc.dump());
      host_.serve(jarPath(v.id), v.jar);
    }
    manifest_ =
        nlohmann::json{{"latest", {{"release", latest}, {"snapshot", latest}}}, {"versions", list}}.dump();
    host_.serve(kManifestPath, manifest_);
  }
  const std::string& manifest() const { return manifest_; }

  // A runtime archive holding `javaRel` (for example
  // "jdk-21+35-jre/bin/java") as a small shell script.
  static std::string runtimeArchive(const std::string& javaRel = "jdk-21.0.5+11-jre/bin/java") {
    ArchiveFiles files;
    files[javaRel] = {"#!/bin/sh\necho fake java\n", fs::perms(0755)};
    const std::string top = javaRel.substr(0, javaRel.find('/'));
    if (top != "bin") files[top + "/release"] = {"JAVA_VERSION=\"21\"\n"};
    return makeArchive(files, "tar.gz");
  }

  static std::string assetsPath(int major) {
    return "/v3/assets/latest/" + std::to_string(major) + "/hotspot";
  }
  static std::string runtimePath(const std::string& release) { return "/jre/" + release + ".tar.gz"; }

  // Publishes `release` as the newest JRE of `major` for this platform,
  // with `archive` as its download. `records` may add records before it.
  void publishRuntime(int major, const std::string& release, const std::string& archive,
                      nlohmann::json before = nlohmann::json::array()) {
    nlohmann::json list = std::move(before);
    list.push_back(runtimeRecord(release, archive));
    host_.serve(assetsPath(major), list.dump());
    host_.serve(runtimePath(release), archive);
  }

  nlohmann::json runtimeRecord(const std::string& release, const std::string& archive, std::string os = "",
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
                {"link", host_.url(runtimePath(release))},
                {"checksum", digest_hex(DigestAlgo::Sha256, archive)},
                {"size", archive.size()}}}}}};
  }

 private:
  FakeHost host_;
  std::string manifest_;
};

}  // namespace hv::fakepub
