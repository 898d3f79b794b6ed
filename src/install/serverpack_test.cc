/*
 * Checks how a boot file is chosen from an unpacked pack and how a whole install behaves around
 * that choice. The ServerPackResolve tests lay out files in a temporary directory and call the
 * resolvers directly. The ServerPackTest fixture serves a zip from a local fake host and goes
 * through Install, counting requests to show when a download happens and when it does not. Error
 * texts are compared word for word in most places, so rewording a message in the code means
 * changing it here too.
 */
#include "install/serverpack.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakepub/publishers.h"

namespace hv::install {
namespace {

using fakepub::ArchiveFiles;
using fakepub::FakeHost;
using fakepub::TempDir;
namespace fs = std::filesystem;

// The two trees are spelled out here instead of being shared with the code under test, so a
// changed prefix there makes these tests fail.
constexpr char kForge[] = "libraries/net/minecraftforge/forge";
constexpr char kNeo[] = "libraries/net/neoforged/neoforge";

// Covers the preference between the two standard names, the cleaning of a declared path and its
// refusals. An empty want_err marks a case that must succeed. "declared but missing" also shows
// that a declared jar is not replaced by a standard one that is present.
TEST(ServerPackResolve, FabricLauncher) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string declared;
    std::string want;
    std::string want_err;
  } cases[] = {
      {"both standard names",
       {"fabric-server-launch.jar", "fabric-server-launcher.jar"},
       "",
       "fabric-server-launch.jar",
       ""},
      {"the other name", {"fabric-server-launcher.jar"}, "", "fabric-server-launcher.jar", ""},
      {"declared with backslashes", {"bin/launch.jar"}, "bin\\launch.jar", "bin/launch.jar", ""},
      {"declared, cleaned", {"bin/launch.jar"}, "./bin/../bin/launch.jar", "bin/launch.jar", ""},
      {"neither",
       {"server.jar"},
       "",
       "",
       "install: server_pack: no Fabric launcher jar (fabric-server-launch.jar | fabric-server-launcher.jar) "
       "found at "
       "the server-pack root; this does not look like a Fabric server pack (pin server_jar if the launcher "
       "jar has a "
       "non-standard name)"},
      {"declared but missing",
       {"fabric-server-launch.jar"},
       "bin/launch.jar",
       "",
       "install: server_pack: declared server_jar \"bin/launch.jar\" not found in the extracted pack"},
      {"declared escapes",
       {},
       "a/../../x.jar",
       "",
       "install: server_pack: server_jar \"a/../../x.jar\" escapes the server dir"},
      {"declared rooted",
       {},
       "\\x.jar",
       "",
       "install: server_pack: server_jar \"\\\\x.jar\" must be relative to the server dir"},
      {"declared with a drive",
       {},
       "C:x.jar",
       "",
       "install: server_pack: server_jar \"C:x.jar\" must be relative to the server dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps the files of one from satisfying the search of the
    // next.
    TempDir d;
    // The content is a dummy, since the resolver looks at names and file type and does not open
    // the jar.
    for (const auto& f : c.files) fakepub::WriteFile(d / f, "jar");
    auto jar = ResolveFabricLaunchJar(d.Path(), c.declared);
    if (c.want_err.empty()) {
      ASSERT_TRUE(jar.ok()) << jar.error().message();
      EXPECT_EQ(*jar, c.want);
    } else {
      ASSERT_FALSE(jar.ok());
      EXPECT_EQ(jar.error().message(), c.want_err);
    }
  }
}

// The search looks exactly one level below the loader's tree: a file at "a/b/unix_args.txt" is not
// found. The neoforge case also plants a Forge file, which must be ignored because each loader has
// its own tree.
TEST(ServerPackResolve, ForgeArgsFile) {
  struct Case {
    const char* name;
    std::string loader;
    std::vector<std::string> files;
    // Paths made as directories, to show that a directory bearing the args file's name is passed
    // over.
    std::vector<std::string> dirs;
    std::string want;
    std::string want_err;  // with <d> for the server directory
  } cases[] = {
      {"forge",
       "forge",
       {std::string(kForge) + "/1.20.1-47.2.0/unix_args.txt"},
       {},
       std::string(kForge) + "/1.20.1-47.2.0/unix_args.txt",
       ""},
      {"neoforge",
       "neoforge",
       {std::string(kNeo) + "/21.1.77/unix_args.txt", std::string(kForge) + "/x/unix_args.txt"},
       {},
       std::string(kNeo) + "/21.1.77/unix_args.txt",
       ""},
      {"a directory of that name does not count",
       "forge",
       {std::string(kForge) + "/b/unix_args.txt"},
       {std::string(kForge) + "/a/unix_args.txt"},
       std::string(kForge) + "/b/unix_args.txt",
       ""},
      {"two loader versions",
       "forge",
       {std::string(kForge) + "/47.2.0/unix_args.txt", std::string(kForge) + "/47.1.0/unix_args.txt"},
       {},
       "",
       "install: server_pack: found 2 forge args files under the libraries tree ([<d>/" +
           std::string(kForge) + "/47.1.0/unix_args.txt <d>/" + std::string(kForge) +
           "/47.2.0/unix_args.txt]); expected exactly one, refusing to guess which loader version to boot"},
      {"no libraries tree",
       "neoforge",
       {"run.sh"},
       {},
       "",
       "install: server_pack: no neoforge args file "
       "(libraries/net/neoforged/neoforge/<version>/unix_args.txt) found "
       "under the extracted libraries tree; this does not look like a modern (>= 1.17) neoforge server pack "
       "(legacy "
       "Forge single-jar packs are not supported, and we never run a bundled run.sh/run.bat)"},
      {"args file two levels down",
       "forge",
       {std::string(kForge) + "/a/b/unix_args.txt"},
       {},
       "",
       "install: server_pack: no forge args file "
       "(libraries/net/minecraftforge/forge/<version>/unix_args.txt) found "
       "under the extracted libraries tree; this does not look like a modern (>= 1.17) forge server pack "
       "(legacy "
       "Forge single-jar packs are not supported, and we never run a bundled run.sh/run.bat)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const auto& f : c.files) fakepub::WriteFile(d / f, "--args");
    for (const auto& f : c.dirs) fs::create_directories(d / f);
    auto args = ResolveForgeArgsFile(d.Path(), c.loader);
    if (c.want_err.empty()) {
      ASSERT_TRUE(args.ok()) << args.error().message();
      EXPECT_EQ(*args, c.want);
    } else {
      ASSERT_FALSE(args.ok());
      std::string want = c.want_err;
      // Each pass replaces the first marker left and the loop ends when none remains. The
      // two-version message has two of them, listed in name order: 47.1.0 before 47.2.0, although
      // the files are created the other way round.
      for (size_t p; (p = want.find("<d>")) != std::string::npos;) {
        std::string found = d.Path().string();
#if defined(_WIN32)
        // The paths found are in the system's own form.
        size_t end = want.find_first_of(" ]", p);
        // The path behind the marker runs to the next space or closing bracket. Just this part
        // gets backslashes, because the rest of the message, such as "run.sh/run.bat", keeps its
        // slashes.
        std::string rest = want.substr(p + 3, end - p - 3);
        std::replace(rest.begin(), rest.end(), '/', '\\');
        // Done while the marker is still three characters long, so that p + 3 is right; the new
        // text has the same length and moves nothing.
        want.replace(p + 3, rest.size(), rest);
#endif
        want.replace(p, 3, found);
      }
      EXPECT_EQ(args.error().message(), want);
    }
  }
}

// Forge's installer writes both argument files; each system's Java reads
// the one with its own path separator.
TEST(ServerPackResolve, ForgeArgsFileOfThisSystem) {
  TempDir d;
  const std::string dir = std::string(kForge) + "/1.20.1-47.2.0/";
  // The contents show the two separators, but the resolver goes by file name alone.
  fakepub::WriteFile(d / (dir + "unix_args.txt"), "-p libraries/a.jar:libraries/b.jar");
  fakepub::WriteFile(d / (dir + "win_args.txt"), "-p libraries/a.jar;libraries/b.jar");
  auto args = ResolveForgeArgsFile(d.Path(), "forge");
  ASSERT_TRUE(args.ok()) << args.error().message();
#if defined(_WIN32)
  // The Windows name is searched first, and a hit there means unix_args.txt is not looked for, so
  // having both files is not the "found 2" error.
  EXPECT_EQ(*args, dir + "win_args.txt");
#else
  EXPECT_EQ(*args, dir + "unix_args.txt");
#endif
}

// Gives each test its own host, temporary directory and context, so request counts start at zero.
class ServerPackTest : public ::testing::Test {
 protected:
  // Serves the files as a zip and returns an asset that matches it. The digest is taken over the
  // very bytes served, so verification passes unless a test changes the asset.
  ServerPackAsset Publish(const ArchiveFiles& files, const std::string& loader) {
    const std::string bytes = fakepub::MakeArchive(files, "zip");
    host_.Serve("/pack.zip", bytes);
    ServerPackAsset a;
    a.url = host_.Url("/pack.zip");
    a.sha256 = DigestHex(DigestAlgo::kSha256, bytes);
    a.archive_format = "zip";
    a.allowed_hosts = {"127.0.0.1"};
    a.loader = loader;
    return a;
  }

  FakeHost host_;
  TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialised in order of
  // declaration. The directory itself is not created here, which lets a test check that a refused
  // install left none behind.
  fs::path dir_ = tmp_ / "srv";
  Context ctx_;
};

TEST_F(ServerPackTest, FabricPack) {
  ServerPackAsset a = Publish({{"fabric-server-launch.jar", {"jar"}}, {"mods/a.jar", {"mod"}}}, "fabric");
  auto r = NewServerPackClient(a.allowed_hosts).Install(ctx_, &a, dir_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->loader, "fabric");
  EXPECT_EQ(r->launch_jar, "fabric-server-launch.jar");
  EXPECT_EQ(r->args_file, "");
  // A file that plays no part in the choice shows that the whole archive was unpacked, not just
  // the launcher.
  EXPECT_TRUE(fs::exists(dir_ / "mods/a.jar"));
}

TEST_F(ServerPackTest, ForgePackWithTwoArgsFilesIsRefusedAndARetryOnlyResolvesAgain) {
  ServerPackAsset a = Publish({{std::string(kForge) + "/47.1.0/unix_args.txt", {"a"}},
                               {std::string(kForge) + "/47.2.0/unix_args.txt", {"b"}},
                               {"run.sh", {"#!/bin/sh\n"}}},
                              "forge");
  ServerPackClient c = NewServerPackClient(a.allowed_hosts);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = c.Install(ctx_, &a, dir_);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests for a prefix. The rest of the message holds temporary paths that
    // differ from run to run.
    EXPECT_EQ(r.error().message().rfind(
                  "install: server_pack: found 2 forge args files under the libraries tree ([", 0),
              0u)
        << r.error().message();
    // The pack stays in place with its marker: no second download.
    EXPECT_TRUE(fs::exists(dir_ / ".native-install"));
    // The count is 1 after the first attempt and still 1 after the second, so the retry worked on
    // the unpacked files.
    EXPECT_EQ(host_.Hits("/pack.zip"), 1);
  }
  // With one of them gone, the retry resolves without downloading.
  fs::remove_all(dir_ / kForge / "47.1.0");
  auto r = c.Install(ctx_, &a, dir_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->loader, "forge");
  EXPECT_EQ(r->args_file, std::string(kForge) + "/47.2.0/unix_args.txt");
  EXPECT_EQ(r->launch_jar, "");
  EXPECT_EQ(host_.Hits("/pack.zip"), 1);
}

// Each case changes one field of an asset that could otherwise be installed, so the refusal can
// come from that change alone. "Forge" with a capital letter shows that loader names are compared
// exactly.
TEST_F(ServerPackTest, RefusalsBeforeAnyDownload) {
  ServerPackAsset good = Publish({{"fabric-server-launch.jar", {"jar"}}}, "fabric");
  struct Case {
    const char* name;
    std::function<void(ServerPackAsset&)> edit;
    std::string want;
  } cases[] = {
      {"no loader", [](ServerPackAsset& a) { a.loader.clear(); },
       "install: server_pack: loader is required (fabric|forge|neoforge)"},
      {"unknown loader", [](ServerPackAsset& a) { a.loader = "Forge"; },
       "install: server_pack: unknown loader \"Forge\" (fabric|forge|neoforge)"},
      {"escaping server jar", [](ServerPackAsset& a) { a.server_jar = "../x.jar"; },
       "install: server_pack: server_jar \"../x.jar\" escapes the server dir"},
      {"host off the list", [](ServerPackAsset& a) { a.allowed_hosts = {"example.com"}; },
       "install: native_download: refusing download from non-allowlisted host \"127.0.0.1\""},
      {"bad format", [](ServerPackAsset& a) { a.archive_format = "rar"; },
       "install: native_download: unsupported archive_format \"rar\" (zip|tar.gz|tar.xz)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerPackAsset a = good;
    c.edit(a);
    // A client with no native part builds one from the asset, so the allowlist edited by the case
    // is the one that applies.
    auto r = ServerPackClient{}.Install(ctx_, &a, dir_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(ServerPackClient{}.Install(ctx_, nullptr, dir_).error().message(),
            "install: server_pack: nil asset");
  // Checked once after all the cases: together they sent no request and did not create the server
  // directory.
  EXPECT_EQ(host_.Total(), 0);
  EXPECT_FALSE(fs::exists(dir_));
}

}  // namespace
}  // namespace hv::install
