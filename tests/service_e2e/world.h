// The world a whole agent process sees in the service tests: a private
// network and mount namespace of this test process (loopback up, /etc/hosts
// bind-mounted so that the publishers' real host names point at loopback),
// and one HTTPS server on port 443 standing in for Mojang, Adoptium and
// GitHub with a certificate from a throw-away authority. The Java runtime it
// publishes is a stand-in whose bin/java checks its "-jar" file, as the real
// one does, and then execs the fake game server with the flags the test
// chose, so that the agent runs the game exactly the way the built-in
// minecraft-java recipe says.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "fakepub/flavours.h"
#include "fakepub/publishers.h"
#include "support/tls_server.h"

namespace hv::service_e2e {

namespace fs = std::filesystem;

inline constexpr int kGamePort = 25565;
inline constexpr char kMinecraft[] = "1.21.11";
inline constexpr char kRuntimeRelease[] = "jdk-21.0.5+11";

// The host names the vanilla recipe's installers use.
inline const std::vector<std::string>& HostNames() {
  static const std::vector<std::string> kNames = {"piston-meta.mojang.com", "piston-data.mojang.com",
                                                  "launcher.mojang.com", "api.adoptium.net", "github.com"};
  return kNames;
}

// Moves this process into a network and mount namespace of its own and
// points the publishers' names at loopback. Call before any thread starts
// (unshare refuses a threaded process). Answers "" on success, else why the
// namespace cannot be had (the tests then skip).
inline std::string EnterPrivateNetwork(const fs::path& work) {
  if (::geteuid() != 0) return "needs root for a private network namespace";
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNET|CLONE_NEWNS): ") + std::strerror(errno);
  }
  // Nothing mounted from here on may reach the host's mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making mounts private: ") + std::strerror(errno);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket for the loopback interface";
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  if (!up) return "bringing the loopback interface up";
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& name : HostNames()) hosts += "127.0.0.1 " + name + "\n";
  const fs::path file = work / "hosts";
  fakepub::WriteFile(file, hosts);
  if (::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind-mounting /etc/hosts: ") + std::strerror(errno);
  }
  return "";
}

// The publishers: one TLS server on port 443 answering for every host name
// from a table keyed by host and path; every request is counted.
class Internet {
 public:
  explicit Internet(const testing::TestCA& ca) : server_(ca.cert_file().c_str(), ca.key_file().c_str()) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
    ok_ = server_.is_valid() && server_.bind_to_port("127.0.0.1", 443);
    if (!ok_) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Internet() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;

  bool Ok() const { return ok_; }

  void Serve(const std::string& host, const std::string& path, std::string body,
             std::string type = "application/octet-stream") {
    std::lock_guard lock(mu_);
    routes_[host + path] = {std::move(body), std::move(type)};
  }
  void ServeJSON(const std::string& host, const std::string& path, const nlohmann::ordered_json& doc) {
    Serve(host, path, doc.dump(), "application/json");
  }
  // "GET <host><path> <status>" for every request so far.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Answer(const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    host = host.substr(0, host.find(':'));
    std::lock_guard lock(mu_);
    auto it = routes_.find(host + req.path);
    if (it == routes_.end()) {
      res.status = 404;
    } else {
      res.status = 200;
      res.set_content(it->second.first, it->second.second);
    }
    requests_.push_back("GET " + host + req.path + " " + std::to_string(res.status));
  }

  httplib::SSLServer server_;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> routes_;
  std::vector<std::string> requests_;
};

inline std::string Https(const std::string& host, const std::string& path) {
  return "https://" + host + path;
}

// The stand-in for Temurin's JRE: bin/java is the fake game server itself
// (an executable that, like the real launcher, refuses a "-jar" file that is
// not a jar), with `game_flags` after "--port 25565" in bin/fakegame.args.
// The recipe's own arguments (JVM options, "-jar server.jar", "nogui") are
// taken in its stride.
inline std::string RuntimeArchive(const fs::path& fakegame, const std::string& game_flags) {
  const std::string top = std::string(kRuntimeRelease) + "-jre";
  fakepub::ArchiveFiles files;
  files[top + "/bin/java"] = {fakepub::FileText(fakegame), fs::perms(0755)};
  files[top + "/bin/fakegame.args"] = {"--port " + std::to_string(kGamePort) + " " + game_flags + "\n"};
  files[top + "/release"] = {"JAVA_VERSION=\"21.0.5\"\n"};
  return fakepub::MakeArchive(files, "tar.gz");
}

// Adoptium's asset list for Java 21 and 25 naming the runtime archive on
// GitHub, with its checksum.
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
    nlohmann::ordered_json record = {{"release_name", kRuntimeRelease},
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

// Mojang's version manifest, the release's version document and its jar.
inline void PublishMojang(Internet& net) {
  const std::string jar = fakepub::SmallJar("net.minecraft.bundler.Main");
  const std::string sha1 = DigestHex(DigestAlgo::kSha1, jar);
  const nlohmann::ordered_json doc = {
      {"id", kMinecraft},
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
  const nlohmann::ordered_json manifest = {{"latest", {{"release", kMinecraft}, {"snapshot", "25w46a"}}},
                                           {"versions",
                                            {{{"id", kMinecraft},
                                              {"type", "release"},
                                              {"url", Https("piston-meta.mojang.com", doc_path)},
                                              {"sha1", doc_sha1}}}}};
  net.ServeJSON("piston-meta.mojang.com", "/mc/game/version_manifest_v2.json", manifest);
}

// Pids of the processes whose executable lies under `dir`.
inline std::vector<pid_t> ProcessesUnder(const fs::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::string prefix = fs::weakly_canonical(dir, ec).string() + "/";
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code rec;
    const fs::path exe = fs::read_symlink(e.path() / "exe", rec);
    if (!rec && exe.string().rfind(prefix, 0) == 0) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Whether `pid` names a live process (not a zombie).
inline bool Alive(pid_t pid) {
  const std::string stat = fakepub::FileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

}  // namespace hv::service_e2e
