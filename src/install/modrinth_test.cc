/*
 * Runs modpack installs end to end against local fake servers for the Modrinth API and the Fabric
 * metadata, with a temporary directory as the target. Each test publishes a pack, installs it
 * through the fixture, and then looks at the result or exact error message, the files on disk and
 * the request counts of the fakes. Those counts show what was not asked for, which the returned
 * error alone cannot. A final test covers the choice of the archive without any server.
 */
#include "install/modrinth.h"

#include <gtest/gtest.h>

#include "fakepub/flavours.h"

namespace hv::install {
namespace {

using namespace std::chrono_literals;
using fakepub::FakeFabricMeta;
using fakepub::FakeModrinth;
using fakepub::IndexFile;
using fakepub::TempDir;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// The smallest dependency set that installs: a Minecraft version and exactly one loader, that
// being Fabric.
const std::map<std::string, std::string> kFabricDeps{{"minecraft", "1.21.1"}, {"fabric-loader", "0.16.5"}};

// Holds one fake API, one fake Fabric server and one target directory per test. Installs within a
// test share them, so files stay on disk and request counts add up from one install to the next.
class ModrinthTest : public ::testing::Test {
 protected:
  // The one launcher published is for Minecraft 1.21.1, the version in kFabricDeps. Its loader is
  // 0.16.14 while kFabricDeps pins 0.16.5, so a check on loader_id can tell the pack's pin from
  // the published loader.
  ModrinthTest() {
    meta_.PublishGames({{"1.21.4", true}});
    meta_.PublishLoaders({{"0.16.14", true}});
    meta_.PublishInstallers({{"1.1.0", true}});
    meta_.PublishLauncher("1.21.1", "0.16.14", "1.1.0", fakepub::SmallJar());
  }

  // Replaces all hosts with the loopback address. The allowlists must be set along with the base
  // URLs, since the built-in lists hold only public hosts and would refuse the fakes.
  ModrinthClient Client() {
    auto http = std::make_shared<net::Client>(net::ClientOptions{.timeout = 20s});
    ModrinthClient c;
    c.http = http;
    c.api_base = api_.Base();
    c.api_hosts = {"127.0.0.1"};
    c.download_hosts = {"127.0.0.1"};
    auto fabric = std::make_shared<FabricClient>();
    fabric->http = http;
    fabric->meta_base = meta_.Base();
    fabric->allowed_hosts = {"127.0.0.1"};
    c.fabric = fabric;
    return c;
  }
  Result<ModpackResult> Install(const std::string& id, const std::string& pin = "") {
    return Client().InstallModpack(ctx_, "fabulously-optimized", id, pin, Dir());
  }
  // One level below the temporary directory, so that a path such as "../x" would land in tmp_,
  // where a test can look for it.
  fs::path Dir() const { return tmp_ / "server"; }
  // Counts requests for files the fake publishes itself, such as /data/f1.bin. Pack archives,
  // gone.jar, self.jar and the mirror have other names and are counted separately.
  int FileRequests() const { return api_.Host().HitsUnder("/data/f"); }

  FakeModrinth api_;
  FakeFabricMeta meta_;
  TempDir tmp_;
  Context ctx_;
};

// Covers one install with each kind of entry: a plain file, a client-only file, a mirrored file,
// an optional file and all three override trees.
TEST_F(ModrinthTest, InstallsServerFilesLoaderAndOverrides) {
  const std::string missing = api_.FileUrl("gone.jar");  // answers 404
  auto index = api_.Index(
      {
          {"mods/sodium-extra.jar", "server mod"},
          {"mods/iris.jar", "client only", {}, "unsupported"},
          {"mods/lithium.jar", "mirrored mod", {missing, ""}, "required"},
          {"config/tweaks.json", "{}", {}, "optional"},
      },
      kFabricDeps);
  // The mirrored file: its first URL answers 404, the second serves it.
  api_.Host().Serve("/data/mirror/lithium.jar", "mirrored mod");
  // Entry 2 is lithium.jar, counting from 0. Only its URLs change; its digest stays, so the mirror
  // has to serve the same content that was given to Index.
  index["files"][2]["downloads"] = Strings{missing, api_.FileUrl("mirror/lithium.jar")};
  const std::string pack =
      fakepub::Mrpack(index, {
                                 {"overrides/", ""},
                                 {"overrides/config/a.toml", "from overrides"},
                                 {"overrides/options.txt", "o"},
                                 {"server-overrides/config/a.toml", "from server-overrides"},
                                 {"client-overrides/config/b.toml", "never copied"},
                             });
  api_.PublishVersion("N276l2ON", pack);

  auto r = Install("N276l2ON");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->loader, ModrinthLoader::kFabric);
  EXPECT_EQ(r->mc_version, "1.21.1");
  EXPECT_EQ(r->loader_id, "0.16.5");
  // From the index come sodium-extra.jar, lithium.jar and tweaks.json, with iris.jar skipped. From
  // the overrides come options.txt and config/a.toml, the latter counted twice because both trees
  // hold it. The bare "overrides/" entry and the client tree add nothing.
  EXPECT_EQ(r->files_written, 3 + 3);
  EXPECT_EQ(fakepub::FileText(Dir() / "mods/sodium-extra.jar"), "server mod");
  EXPECT_EQ(fakepub::FileText(Dir() / "mods/lithium.jar"), "mirrored mod");
  EXPECT_EQ(fakepub::FileText(Dir() / "config/a.toml"), "from server-overrides");
  EXPECT_EQ(fakepub::FileText(Dir() / "options.txt"), "o");
  // The full listing also shows that the pack archive is gone after a successful install.
  EXPECT_EQ(fakepub::ListDir(Dir()), (Strings{"config", "fabric-server-launch.jar", "mods", "options.txt"}));
  EXPECT_EQ(fakepub::ListDir(Dir() / "mods"), (Strings{"lithium.jar", "sodium-extra.jar"}));
  EXPECT_EQ(fakepub::ListDir(Dir() / "config"), (Strings{"a.toml", "tweaks.json"}));
  // The client-only file was never asked for; the dead mirror once.
  EXPECT_EQ(api_.Host().Hits("/data/f1.bin"), 0);
  EXPECT_EQ(api_.Host().Hits("/data/gone.jar"), 1);
  EXPECT_EQ(api_.Host().UserAgent("/v2/version/N276l2ON"), "halvorn-agent (+https://halvorn.com)");

  // A reinstall finds every index file verified and fetches only the pack.
  const int files = FileRequests();
  const int mirror = api_.Host().Hits("/data/mirror/lithium.jar");
  r = Install("N276l2ON");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(FileRequests(), files);
  EXPECT_EQ(api_.Host().Hits("/data/mirror/lithium.jar"), mirror);
  // One request per install: the archive is removed at the end of each, so the second install has
  // to fetch it again.
  EXPECT_EQ(api_.Host().Hits("/data/N276l2ON.mrpack"), 2);
}

// Each case must fail with its exact message before a pack file or anything from the Fabric server
// is requested. The path cases put a valid file first, so an installer that checked and downloaded
// entry by entry would be caught by the counts.
TEST_F(ModrinthTest, RefusalsBeforeAnyFileRequest) {
  struct Case {
    const char* name;
    std::vector<IndexFile> files;
    std::map<std::string, std::string> deps;
    std::string want;
  } cases[] = {
      {"climbs out",
       {{"mods/ok.jar", "ok"}, {"../x", "evil"}},
       kFabricDeps,
       R"(install: modpack file "../x": path discipline: "../x" escapes the server directory)"},
      {"absolute",
       {{"mods/ok.jar", "ok"}, {"/etc/x", "evil"}},
       kFabricDeps,
       R"(install: modpack file "/etc/x": path discipline: "/etc/x" must be relative to the server directory)"},
      {"drive",
       {{"C:\\x", "evil"}},
       kFabricDeps,
       R"(install: modpack file "C:\\x": path discipline: "C:/x" must be relative to the server directory)"},
      {"host off the list first",
       {{"mods/a.jar", "a", {"https://evil.example.com/a.jar", "SELF"}}},
       kFabricDeps,
       R"(install: modpack file "mods/a.jar": install: refusing modpack file download from non-allowlisted host "evil.example.com")"},
      {"no sha512",
       {{"mods/a.jar", "a", {}, std::nullopt, ""}},
       kFabricDeps,
       R"(install: modpack file "mods/a.jar": no sha512 (refusing unverifiable file))"},
      {"quilt",
       {{"mods/a.jar", "a"}},
       {{"minecraft", "1.21.1"}, {"quilt-loader", "0.27.0"}},
       R"(install: modpack requires the "quilt" loader, which this agent does not support yet (Fabric packs only))"},
      {"forge",
       {{"mods/a.jar", "a"}},
       {{"minecraft", "1.20.1"}, {"forge", "47.2.0"}},
       R"(install: modpack requires the "forge" loader, which this agent does not support yet (Fabric/Quilt packs only; Forge/NeoForge wait on the Forge flavor))"},
      {"ambiguous",
       {},
       {{"minecraft", "1.20.1"}, {"forge", "47.2.0"}, {"fabric-loader", "0.16.5"}},
       "install: modpack manifest names multiple loaders (ambiguous)"},
      {"no minecraft", {}, {}, "install: modpack manifest pins no minecraft version"},
  };
  // The cases share the fakes and reuse one version id, so each publishes its own pack and
  // compares counts with those taken just before its install.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = api_.Index(c.files, c.deps);
    // "SELF" stands for a URL on the fake server, whose address is not known when the table is
    // written. In that case the allowed URL comes second, which shows that one good mirror does
    // not make up for a refused one.
    for (auto& f : index["files"]) {
      for (auto& u : f["downloads"])
        if (u == "SELF") u = api_.FileUrl("self.jar");
    }
    api_.PublishVersion("PACKV1", fakepub::Mrpack(index));
    const int files = FileRequests();
    const int launchers = meta_.Host().Total();
    auto r = Install("PACKV1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(FileRequests(), files);
    EXPECT_EQ(api_.Host().Hits("/data/self.jar"), 0);
    // An unchanged total means that the loader was not provisioned either, so the refusal came
    // before the first lasting step.
    EXPECT_EQ(meta_.Host().Total(), launchers);
    // The pack archive never outlives the install.
    EXPECT_FALSE(fs::exists(Dir() / ".mrpack-download"));
    // "../x" relative to Dir() would be this path.
    EXPECT_FALSE(fs::exists(tmp_ / "x"));
  }
}

// Follows the archive's digest and host through the install: the recipe's pin against the API, the
// API against the bytes, and the URL against the download list.
TEST_F(ModrinthTest, ThePackIsPinnedVerifiedAndFromAnAllowedHost) {
  // The pack has no files and no overrides, so a successful install reports 0 files written.
  const std::string pack = fakepub::Mrpack(api_.Index({}, kFabricDeps));
  // An empty version id: nothing is asked at all.
  auto r = Install("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "install: modpack version_id is required (never resolve 'latest')");
  EXPECT_EQ(api_.Host().Total(), 0);

  api_.PublishVersion("V1", pack);
  // A SHA-512 digest has 512 bits, hence 128 hex digits. The pin has the right form and differs
  // only in value.
  r = Install("V1", std::string(128, 'b'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "install: .mrpack hash pin mismatch: recipe pins " + std::string(128, 'b') +
                                     ", modrinth api says " + fakepub::Sha512(pack));
  // A pin differing only in letter case matches.
  std::string upper = fakepub::Sha512(pack);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  r = Install("V1", upper);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->files_written, 0);

  // What the API claims is what the archive must be.
  api_.PublishVersion("V2", pack, std::string(128, 'c'));
  r = Install("V2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "install: mrpack sha512 mismatch: got " + fakepub::Sha512(pack) + ", want " +
                                     std::string(128, 'c'));
  // The launcher is left from the successful V1 install above. The failed V2 install added
  // nothing, and its rejected archive was removed.
  EXPECT_EQ(fakepub::ListDir(Dir()), Strings{"fabric-server-launch.jar"});

  // The archive's own URL passes the download list too.
  api_.PublishVersion("V3", pack, std::nullopt, api_.Host().UrlVia("localhost", "/data/V3.mrpack"));
  r = Install("V3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "install: refusing modpack download from non-allowlisted host \"localhost\"");
  EXPECT_EQ(api_.Host().Hits("/data/V3.mrpack"), 0);

  // Without the agent's User-Agent the API answers 403.
  net::Client plain(net::ClientOptions{.timeout = 20s});
  auto anonymous = plain.Get(ctx_, api_.Host().Url("/v2/version/V1"));
  ASSERT_TRUE(anonymous.ok());
  // Shows that the fake really enforces the header, so the successful installs above prove that
  // the client sends it.
  EXPECT_EQ(anonymous->status, 403);
}

// Covers refusals that depend on the content of the archive: the index's format, its game, its
// absence, and an override that leaves the server directory.
TEST_F(ModrinthTest, IndexFormAndOverridesThatClimbOut) {
  api_.PublishVersion("F2", fakepub::Mrpack(api_.Index({}, kFabricDeps, 2)));
  auto r = Install("F2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "install: unsupported modpack formatVersion 2 (this agent speaks 1)");
  // Format version 1 is given so that the install gets past that check and reaches the one for the
  // game.
  api_.PublishVersion("BR", fakepub::Mrpack(api_.Index({}, kFabricDeps, 1, "minecraft-bedrock")));
  r = Install("BR");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "install: unsupported modpack game \"minecraft-bedrock\" (minecraft only)");
  // Built as a plain zip, because this case needs an archive without an index.
  api_.PublishVersion("NOIDX", fakepub::PythonZip({{"overrides/a", "a"}}));
  r = Install("NOIDX");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "install: .mrpack has no modrinth.index.json");

  // The index is valid, so this install gets past the loader step and fails only while applying
  // overrides. The last check below thus shows that the archive is removed after a late failure
  // too.
  api_.PublishVersion("CLIMB", fakepub::Mrpack(api_.Index({}, kFabricDeps), {{"overrides/../x", "evil"}}));
  r = Install("CLIMB");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            R"(install: override "overrides/../x": path discipline: "../x" escapes the server directory)");
  EXPECT_FALSE(fs::exists(tmp_ / "x"));
  EXPECT_FALSE(fs::exists(Dir() / ".mrpack-download"));
}

// Uses versions built in memory, as the choice depends on nothing but the list of files.
TEST(ModrinthDocumentsTest, PrimaryMrpackFile) {
  auto file = [](std::string name, bool primary) {
    ModrinthVersionFile f;
    f.filename = std::move(name);
    f.url = "u/" + f.filename;
    f.primary = primary;
    return f;
  };
  // In the upper-case row the file marked primary is a .txt, which shows that the mark counts only
  // among files with the right ending.
  struct Case {
    const char* name;
    std::vector<ModrinthVersionFile> files;
    std::string want;  // empty: none
  } cases[] = {
      {"second marked primary", {file("a.mrpack", false), file("b.mrpack", true)}, "b.mrpack"},
      {"neither marked", {file("a.mrpack", false), file("b.mrpack", false)}, "a.mrpack"},
      {"upper case counts", {file("notes.txt", true), file("PACK.MRPACK", false)}, "PACK.MRPACK"},
      {"none", {file("a.zip", true)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModrinthVersion v;
    // Appears only in the error message for the case without a match.
    v.id = "X1";
    v.files = c.files;
    auto r = PrimaryMrpackFile(v);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "install: modrinth version X1 has no .mrpack file");
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->filename, c.want);
    }
  }
}

}  // namespace
}  // namespace hv::install
