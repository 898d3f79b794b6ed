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

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "fakepub/flavours.h"
#include "fakepub/internet.h"
#include "fakepub/publishers.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using hv::DigestAlgo;
using hv::DigestHex;
using Json = nlohmann::ordered_json;
using hv::fakepub::Https;
using hv::fakepub::Internet;
using hv::fakepub::kMinecraft;
using hv::fakepub::PublishMojang;
using hv::fakepub::PublishTemurin;

constexpr int kGamePort = 25565;
constexpr char kPackMinecraft[] = "1.21.1";
constexpr char kPackVersionId[] = "N276l2ON";
constexpr char kPackProjectId[] = "1KVo5zza";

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

[[noreturn]] void Fail(const std::string& why) {
  std::cout << "[netns] failed: " << why << std::endl;
  std::exit(1);
}

// A stand-in for Temurin's java: like the real one it refuses a "-jar"
// file it cannot open as a jar; otherwise it runs the fake game server,
// which takes the JVM options and "nogui" in its stride.
std::string RuntimeArchive(const fs::path& fakegame) {
  const std::string top = std::string(hv::fakepub::kJre21) + "-jre";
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

  if (std::string why = hv::fakepub::PointNamesAtLoopback(work, kHostNames); !why.empty()) Fail(why);
  hv::testing::TestCA ca(work / "ca", kHostNames);
  Internet net(ca, [](const std::string& line) { std::cout << "[pub] " << line << std::endl; });
  if (!net.Ok()) Fail("cannot serve HTTPS on 127.0.0.1:443");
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
