// hv_netns_boot: run inside a private network and mount namespace (as
// `unshare --net --mount hv_netns_boot ...`), it stands in for the internet
// of the built-in recipes and boots one of them with the real agent.
//
//   hv_netns_boot <hv-agent> <hv_fakegame> <recipe.yaml> <work dir>
//
// It brings the loopback interface up, bind-mounts a hosts file over
// /etc/hosts that points the publishers' real host names at 127.0.0.1, and
// serves their documents and archives over HTTPS on port 443 with a
// certificate for those names from a throw-away authority, which the agent
// trusts through SSL_CERT_FILE. The Java runtime it publishes is a stand-in
// whose bin/java checks its "-jar" file and then runs the fake game server
// on the game's default port. Then it runs `hv-agent boot --accept-eula`
// (server directory <work dir>/srv), waits for the ready line, types "stop"
// and waits for the agent to end.
//
// Its own lines begin with "[pub]" (one per request: "[pub] GET <host><path>
// <status>") and "[netns]"; the agent's output is passed through. Exit
// status 0 when the server became ready and the agent ended with status 0.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "fakepub/flavours.h"
#include "fakepub/publishers.h"
#include "support/child_process.h"
#include "support/tls_server.h"

namespace {

namespace fs = std::filesystem;
using hv::DigestAlgo;
using hv::DigestHex;
using Json = nlohmann::ordered_json;

constexpr int kGamePort = 25565;
constexpr char kMinecraft[] = "1.21.11";
constexpr char kPackMinecraft[] = "1.21.1";
constexpr char kPackVersionId[] = "N276l2ON";
constexpr char kPackProjectId[] = "1KVo5zza";
constexpr char kRuntimeRelease[] = "jdk-21.0.5+11";

// The host names the agent's installers use or allow, all on loopback.
const std::vector<std::string> kHostNames = {
    "piston-meta.mojang.com",
    "piston-data.mojang.com",
    "launcher.mojang.com",
    "api.adoptium.net",
    "github.com",
    "fill.papermc.io",
    "fill-data.papermc.io",
    "meta.fabricmc.net",
    "api.modrinth.com",
    "cdn.modrinth.com",
};

// Hosts that answer 403 to a request without the agent's own User-Agent,
// as PaperMC and Modrinth's API do.
bool GatedHost(const std::string& host) { return host == "fill.papermc.io" || host == "api.modrinth.com"; }

[[noreturn]] void Fail(const std::string& why) {
  std::cout << "[netns] failed: " << why << std::endl;
  std::exit(1);
}

void LoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) Fail("SIOCGIFFLAGS lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) Fail("SIOCSIFFLAGS lo");
  ::close(fd);
}

void PointHostsAtLoopback(const fs::path& work) {
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& name : kHostNames) hosts += "127.0.0.1 " + name + "\n";
  const fs::path file = work / "hosts";
  hv::fakepub::WriteFile(file, hosts);
  if (::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) Fail("bind-mount /etc/hosts");
}

// The publishers: one TLS server on port 443 answering for every host
// name from a table keyed by host and path.
class Internet {
 public:
  explicit Internet(const hv::testing::TestCA& ca) : server_(ca.cert_file().c_str(), ca.key_file().c_str()) {
    if (!server_.is_valid()) Fail("TLS server: bad certificate or key");
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
    if (!server_.bind_to_port("127.0.0.1", 443)) Fail("bind 127.0.0.1:443");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Internet() {
    server_.stop();
    thread_.join();
  }

  void Serve(const std::string& host, const std::string& path, std::string body,
             std::string type = "application/octet-stream") {
    std::lock_guard lock(mu_);
    routes_[host + path] = {std::move(body), std::move(type)};
  }
  void ServeJSON(const std::string& host, const std::string& path, const Json& doc) {
    Serve(host, path, doc.dump(), "application/json");
  }

 private:
  void Answer(const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    host = host.substr(0, host.find(':'));
    std::lock_guard lock(mu_);
    auto it = routes_.find(host + req.path);
    if (GatedHost(host) && req.get_header_value("User-Agent").rfind("halvorn-agent", 0) != 0) {
      res.status = 403;
      res.set_content(R"({"error":"a specific User-Agent is required"})", "application/json");
    } else if (it == routes_.end()) {
      res.status = 404;
    } else {
      res.status = 200;
      res.set_content(it->second.first, it->second.second);
    }
    std::cout << "[pub] GET " << host << req.path << " " << res.status << std::endl;
  }

  httplib::SSLServer server_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> routes_;
};

std::string Https(const std::string& host, const std::string& path) { return "https://" + host + path; }

// A stand-in for Temurin's java: like the real one it refuses a "-jar"
// file it cannot open as a jar; otherwise it runs the fake game server,
// which takes the JVM options and "nogui" in its stride.
std::string RuntimeArchive(const fs::path& fakegame) {
  const std::string top = std::string(kRuntimeRelease) + "-jre";
  hv::fakepub::ArchiveFiles files;
  files[top + "/bin/java"] = {
      "#!/bin/sh\n"
      "jar=''; prev=''\n"
      "for a in \"$@\"; do [ \"$prev\" = -jar ] && jar=$a; prev=$a; done\n"
      "if [ -z \"$jar\" ] || [ \"$(head -c 2 \"$jar\" 2>/dev/null)\" != PK ]; then\n"
      "  echo \"Error: Unable to access jarfile $jar\" >&2; exit 1\n"
      "fi\n"
      "exec \"$(dirname \"$0\")/hv_fakegame\" --port " +
          std::to_string(kGamePort) + " \"$@\"\n",
      fs::perms(0755)};
  files[top + "/bin/hv_fakegame"] = {hv::fakepub::FileText(fakegame), fs::perms(0755)};
  files[top + "/release"] = {"JAVA_VERSION=\"21.0.5\"\n"};
  return hv::fakepub::MakeArchive(files, "tar.gz");
}

void PublishTemurin(Internet& net, const std::string& archive) {
  const std::string path = "/adoptium/temurin21-binaries/releases/download/jdk-21.0.5%2B11/" +
                           std::string("OpenJDK21U-jre_x64_linux_hotspot_21.0.5_11.tar.gz");
  const std::string link = Https("github.com", path);
  net.Serve("github.com",
            "/adoptium/temurin21-binaries/releases/download/jdk-21.0.5+11/"
            "OpenJDK21U-jre_x64_linux_hotspot_21.0.5_11.tar.gz",
            archive);
  net.Serve("github.com", path, archive);
#if defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "x64";
#endif
  for (int major : {21, 25}) {
    Json record = {{"release_name", kRuntimeRelease},
                   {"vendor", "eclipse"},
                   {"binary",
                    {{"os", "linux"},
                     {"architecture", arch},
                     {"image_type", "jre"},
                     {"package",
                      {{"name", "OpenJDK21U-jre_x64_linux_hotspot_21.0.5_11.tar.gz"},
                       {"link", link},
                       {"checksum", DigestHex(DigestAlgo::kSha256, archive)},
                       {"size", archive.size()}}}}}};
    net.ServeJSON("api.adoptium.net", "/v3/assets/latest/" + std::to_string(major) + "/hotspot",
                  Json::array({record}));
  }
}

void PublishMojang(Internet& net) {
  const std::string jar = hv::fakepub::SmallJar("net.minecraft.bundler.Main");
  const std::string sha1 = DigestHex(DigestAlgo::kSha1, jar);
  const Json doc = {{"id", kMinecraft},
                    {"downloads",
                     {{"server",
                       {{"url", Https("piston-data.mojang.com", "/v1/objects/" + sha1 + "/server.jar")},
                        {"sha1", sha1},
                        {"size", jar.size()}}}}},
                    {"javaVersion", {{"component", "java-runtime-delta"}, {"majorVersion", 21}}}};
  const std::string doc_path =
      "/v1/packages/" + DigestHex(DigestAlgo::kSha1, doc.dump()) + "/" + kMinecraft + ".json";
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
                            {"sha1", DigestHex(DigestAlgo::kSha1, doc.dump())}}}}};
  net.ServeJSON("piston-meta.mojang.com", "/mc/game/version_manifest_v2.json", manifest);
}

void PublishPaper(Internet& net) {
  const std::string jar = hv::fakepub::SmallJar("io.papermc.paperclip.Main");
  net.ServeJSON("fill.papermc.io", "/v3/projects/paper",
                {{"project", {{"id", "paper"}, {"name", "Paper"}}},
                 {"versions", {{"1.21", {"1.21.11-rc1", kMinecraft, "1.21.10"}}}}});
  const std::string name = std::string("paper-") + kMinecraft + "-130.jar";
  const std::string jar_path = std::string("/v1/objects/") + DigestHex(DigestAlgo::kSha256, jar) + "/" + name;
  Json builds = Json::array();
  builds.push_back({{"id", 131},
                    {"time", "2026-11-02T10:00:00.000Z"},
                    {"channel", "ALPHA"},
                    {"commits", Json::array()},
                    {"downloads", Json::object()}});
  builds.push_back({{"id", 130},
                    {"time", "2026-11-01T10:00:00.000Z"},
                    {"channel", "STABLE"},
                    {"commits", Json::array()},
                    {"downloads",
                     {{"server:default",
                       {{"name", name},
                        {"checksums", {{"sha256", DigestHex(DigestAlgo::kSha256, jar)}}},
                        {"size", jar.size()},
                        {"url", Https("fill-data.papermc.io", jar_path)}}}}}});
  net.ServeJSON("fill.papermc.io", std::string("/v3/projects/paper/versions/") + kMinecraft + "/builds",
                builds);
  net.Serve("fill-data.papermc.io", jar_path, jar);
}

void PublishFabric(Internet& net, const std::vector<std::string>& games) {
  auto list = [](std::vector<std::pair<std::string, bool>> entries) {
    Json out = Json::array();
    for (const auto& [v, stable] : entries) out.push_back({{"version", v}, {"stable", stable}});
    return out;
  };
  net.ServeJSON("meta.fabricmc.net", "/v2/versions/game",
                list({{"25w46a", false}, {kMinecraft, true}, {kPackMinecraft, true}}));
  Json loaders = list({{"0.17.4", true}, {"0.17.3", true}});
  for (auto& l : loaders) l["maven"] = "net.fabricmc:fabric-loader:" + l["version"].get<std::string>();
  net.ServeJSON("meta.fabricmc.net", "/v2/versions/loader", loaders);
  net.ServeJSON("meta.fabricmc.net", "/v2/versions/installer", list({{"1.1.1", false}, {"1.1.0", true}}));
  for (const auto& game : games) {
    net.Serve("meta.fabricmc.net", "/v2/versions/loader/" + game + "/0.17.4/1.1.0/server/jar",
              hv::fakepub::SmallJar("net.fabricmc.loader.impl.launch.server.FabricServerLauncher"));
  }
}

// Fabulously Optimized's version N276l2ON: the version document names the
// pack on Modrinth's CDN with the SHA-512 of the pack served here.
void PublishModrinth(Internet& net) {
  const std::string mod = hv::fakepub::SmallJar("fabric-api");
  const std::string client_mod = hv::fakepub::SmallJar("sodium");
  const std::string mod_path = "/data/P7dR8mSH/versions/m0d/fabric-api-0.116.0+1.21.1.jar";
  const std::string client_path = "/data/AANobbMI/versions/c1i/sodium-fabric-0.6.0+mc1.21.1.jar";
  net.Serve("cdn.modrinth.com", mod_path, mod);
  net.Serve("cdn.modrinth.com", client_path, client_mod);
  auto file = [](const std::string& path, const std::string& data, const std::string& url,
                 const std::string& server) {
    return Json{
        {"path", path},
        {"hashes", {{"sha1", DigestHex(DigestAlgo::kSha1, data)}, {"sha512", hv::fakepub::Sha512(data)}}},
        {"env", {{"client", "required"}, {"server", server}}},
        {"downloads", {url}},
        {"fileSize", data.size()}};
  };
  const Json index = {
      {"formatVersion", 1},
      {"game", "minecraft"},
      {"versionId", "6.5.0"},
      {"name", "Fabulously Optimized"},
      {"files",
       {file("mods/fabric-api.jar", mod, Https("cdn.modrinth.com", mod_path), "required"),
        file("mods/sodium.jar", client_mod, Https("cdn.modrinth.com", client_path), "unsupported")}},
      {"dependencies", {{"minecraft", kPackMinecraft}, {"fabric-loader", "0.16.5"}}}};
  const std::string pack =
      hv::fakepub::Mrpack(index, {{"overrides/config/fo.txt", "from overrides\n"},
                                  {"overrides/config/both.txt", "overrides\n"},
                                  {"server-overrides/config/both.txt", "server-overrides\n"}});
  const std::string pack_path = std::string("/data/") + kPackProjectId + "/versions/" + kPackVersionId +
                                "/Fabulously.Optimized-6.5.0.mrpack";
  net.Serve("cdn.modrinth.com", pack_path, pack);
  const Json doc = {
      {"id", kPackVersionId},
      {"project_id", kPackProjectId},
      {"name", "6.5.0 for 1.21.1"},
      {"version_number", "6.5.0"},
      {"game_versions", {kPackMinecraft}},
      {"loaders", {"fabric"}},
      {"files",
       {{{"hashes", {{"sha1", DigestHex(DigestAlgo::kSha1, pack)}, {"sha512", hv::fakepub::Sha512(pack)}}},
         {"url", Https("cdn.modrinth.com", pack_path)},
         {"filename", "Fabulously.Optimized-6.5.0.mrpack"},
         {"primary", true},
         {"size", pack.size()}}}}};
  net.ServeJSON("api.modrinth.com", std::string("/v2/version/") + kPackVersionId, doc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: hv_netns_boot <hv-agent> <hv_fakegame> <recipe.yaml> <work dir>\n";
    return 2;
  }
  const std::string agent = argv[1];
  const fs::path fakegame = argv[2];
  const std::string recipe = argv[3];
  const fs::path work = argv[4];
  fs::create_directories(work / "ca");

  LoopbackUp();
  PointHostsAtLoopback(work);
  hv::testing::TestCA ca(work / "ca", kHostNames);
  Internet net(ca);
  PublishTemurin(net, RuntimeArchive(fakegame));
  PublishMojang(net);
  PublishPaper(net);
  PublishFabric(net, {kMinecraft, kPackMinecraft});
  PublishModrinth(net);
  std::cout << "[netns] publishers up" << std::endl;

  int status = 1;
  {
    hv::testing::ChildProcess boot(
        {agent, "boot", "--recipe", recipe, "--dir", (work / "srv").string(), "--runtimes-dir",
         (work / "rt").string(), "--cache-dir", (work / "cache").string(), "--accept-eula"},
        {{"SSL_CERT_FILE", ca.ca_file().string()}, {"ProgramData", (work / "data").string()}}, work.string());
    const bool ready = boot.WaitOut("[boot] ready: SLP online at 127.0.0.1:" + std::to_string(kGamePort),
                                    std::chrono::seconds(60));
    if (ready) boot.Write("stop\n");
    auto exited = boot.Wait(std::chrono::seconds(30));
    std::cout << boot.Out();
    if (!boot.Err().empty()) std::cout << "[netns] agent stderr:\n" << boot.Err();
    if (!ready) {
      std::cout << "[netns] failed: the server never became ready" << std::endl;
    } else if (!exited) {
      std::cout << "[netns] failed: the agent did not end after stop" << std::endl;
    } else {
      std::cout << "[netns] agent exit status " << *exited << std::endl;
      status = *exited == 0 ? 0 : 1;
    }
  }
  return status;
}
