// The publishers at their real host names, for a whole agent process run in
// a private network and mount namespace: the loopback interface up, a hosts
// file bind-mounted over /etc/hosts that points the names at 127.0.0.1, and
// one HTTPS server on port 443 answering for all of them with a certificate
// from a throw-away authority (which the agent trusts through SSL_CERT_FILE).
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "fakepub/flavours.h"
#include "fakepub/publishers.h"
#include "platform/unique_fd.h"
#include "support/tls_server.h"

namespace hv::fakepub {

// The Minecraft release the stand-in Mojang publishes as the latest.
inline constexpr char kMinecraft[] = "1.21.11";

// Brings the loopback interface up and points `names` at 127.0.0.1 by
// bind-mounting a hosts file written in `work` over /etc/hosts. Call inside
// a network and mount namespace of this process's own. Answers "" on
// success, else what failed.
inline std::string PointNamesAtLoopback(const std::filesystem::path& work,
                                        const std::vector<std::string>& names) {
  const platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return "socket for the loopback interface";
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool up = ::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!up) return "bringing the loopback interface up";
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& name : names) hosts += "127.0.0.1 " + name + "\n";
  const std::filesystem::path file = work / "hosts";
  WriteFile(file, hosts);
  if (::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind-mounting /etc/hosts: ") + std::strerror(errno);
  }
  return "";
}

// Moves this process into a network and mount namespace of its own, then
// as PointNamesAtLoopback. Call before any thread starts (unshare refuses a
// threaded process). Answers "" on success, else why the namespace cannot
// be had.
inline std::string EnterPrivateNetwork(const std::filesystem::path& work,
                                       const std::vector<std::string>& names) {
  if (::geteuid() != 0) return "needs root for a private network namespace";
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNET|CLONE_NEWNS): ") + std::strerror(errno);
  }
  // Nothing mounted from here on may reach the host's mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making mounts private: ") + std::strerror(errno);
  }
  return PointNamesAtLoopback(work, names);
}

inline std::string Https(const std::string& host, const std::string& path) {
  return "https://" + host + path;
}

// The publishers: one TLS server on 127.0.0.1:443 answering for every host
// name from a table keyed by host and path. PaperMC's and Modrinth's APIs
// answer 403 to a request without the agent's own User-Agent, as the real
// ones do. Every request is recorded as "GET <host><path> <status>".
class Internet {
 public:
  // `on_request`, when given, also sees each request's line as it is
  // answered.
  explicit Internet(const testing::TestCA& ca, std::function<void(const std::string&)> on_request = {})
      : on_request_(std::move(on_request)), server_(ca) {
    server_.Server().Get(".*",
                         [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
    ok_ = server_.Start(443);
  }

  // Whether the server could take its certificate and port 443.
  bool Ok() const { return ok_; }

  void Serve(const std::string& host, const std::string& path, std::string body,
             std::string type = "application/octet-stream") {
    std::lock_guard lock(mu_);
    routes_[host + path] = {std::move(body), std::move(type)};
  }
  void ServeJSON(const std::string& host, const std::string& path, const nlohmann::ordered_json& doc) {
    Serve(host, path, doc.dump(), "application/json");
  }
  // Every request's line so far.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  static bool GatedHost(const std::string& host) {
    return host == "fill.papermc.io" || host == "api.modrinth.com";
  }

  void Answer(const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    host = host.substr(0, host.find(':'));
    std::lock_guard lock(mu_);
    auto it = routes_.find(host + req.path);
    if (GatedHost(host) && req.get_header_value("User-Agent").rfind("halvorn-agent", 0) != 0) {
      RefuseWithoutUserAgent(res);
    } else if (it == routes_.end()) {
      res.status = 404;
    } else {
      res.status = 200;
      res.set_content(it->second.first, it->second.second);
    }
    requests_.push_back("GET " + host + req.path + " " + std::to_string(res.status));
    if (on_request_) on_request_(requests_.back());
  }

  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> routes_;
  std::vector<std::string> requests_;
  std::function<void(const std::string&)> on_request_;
  bool ok_ = false;
  testing::TlsLoopbackServer server_;  // last: stopped before what it reads goes
};

// Adoptium's asset list for Java 21 and 25 naming `archive` (the JRE
// kJre21) on GitHub, with its checksum and size.
inline void PublishTemurin(Internet& net, const std::string& archive) {
  const std::string file = "OpenJDK21U-jre_x64_linux_hotspot_21.0.5_11.tar.gz";
  const std::string escaped = "/adoptium/temurin21-binaries/releases/download/jdk-21.0.5%2B11/" + file;
  net.Serve("github.com", "/adoptium/temurin21-binaries/releases/download/jdk-21.0.5+11/" + file, archive);
  net.Serve("github.com", escaped, archive);
#if defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "x64";
#endif
  for (int major : {21, 25}) {
    nlohmann::ordered_json record = {{"release_name", kJre21},
                                     {"vendor", "eclipse"},
                                     {"binary",
                                      {{"os", "linux"},
                                       {"architecture", arch},
                                       {"image_type", "jre"},
                                       {"package",
                                        {{"name", file},
                                         {"link", Https("github.com", escaped)},
                                         {"checksum", DigestHex(DigestAlgo::kSha256, archive)},
                                         {"size", archive.size()}}}}}};
    net.ServeJSON("api.adoptium.net", "/v3/assets/latest/" + std::to_string(major) + "/hotspot",
                  nlohmann::ordered_json::array({record}));
  }
}

// Mojang's version manifest (a snapshot and the release kMinecraft), the
// release's version document and its server jar.
inline void PublishMojang(Internet& net) {
  using Json = nlohmann::ordered_json;
  const std::string jar = SmallJar("net.minecraft.bundler.Main");
  const std::string sha1 = DigestHex(DigestAlgo::kSha1, jar);
  const Json doc = {{"id", kMinecraft},
                    {"downloads",
                     {{"server",
                       {{"url", Https("piston-data.mojang.com", "/v1/objects/" + sha1 + "/server.jar")},
                        {"sha1", sha1},
                        {"size", jar.size()}}}}},
                    {"javaVersion", {{"component", "java-runtime-delta"}, {"majorVersion", 21}}}};
  const std::string doc_sha1 = DigestHex(DigestAlgo::kSha1, doc.dump());
  const std::string doc_path = "/v1/packages/" + doc_sha1 + "/" + kMinecraft + ".json";
  net.ServeJSON("piston-meta.mojang.com", doc_path, doc);
  net.Serve("piston-data.mojang.com", "/v1/objects/" + sha1 + "/server.jar", jar);
  const Json manifest = {{"latest", {{"release", kMinecraft}, {"snapshot", "25w46a"}}},
                         {"versions",
                          {{{"id", "25w46a"},
                            {"type", "snapshot"},
                            {"url", Https("piston-meta.mojang.com", "/v1/packages/0/25w46a.json")},
                            {"sha1", "0"}},
                           {{"id", kMinecraft},
                            {"type", "release"},
                            {"url", Https("piston-meta.mojang.com", doc_path)},
                            {"sha1", doc_sha1}}}}};
  net.ServeJSON("piston-meta.mojang.com", "/mc/game/version_manifest_v2.json", manifest);
}

}  // namespace hv::fakepub
