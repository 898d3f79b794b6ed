/*
 * Exercises the staged replacement of a directory against real archives on disk, along with the
 * small file helpers beside it. The staged tests share a fixture that plants an old server
 * directory, copies in an archive as a finished download, runs one replacement, and then compares
 * the target's contents and its parent directory. Success must swap the whole tree, while a
 * refusal before the swap must leave the old tree as it was. The remaining tests cover atomic
 * writes, suffixing of paths and partial files, each without that fixture.
 */
#include "install/fsstage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/archive_fixtures.h"
#include "support/temp_dir.h"

namespace hv::install {
namespace {

namespace fs = std::filesystem;
using testing::FileText;
using testing::Listing;
using testing::PutFile;
using testing::TempDir;

class StagedReplaceTest : public ::testing::Test {
 protected:
  // A copy of a fixture archive where a download would leave it.
  fs::path Download(const std::string& fixture) {
    // Everything from the first dot on is kept, so "gt_tree.tar.gz" becomes "s1.download.tar.gz"
    // beside the target.
    fs::path p = tmp_.Path() / "servers" / ("s1.download" + fixture.substr(fixture.find('.')));
    fs::create_directories(p.parent_path());
    // copy_file without options throws if the destination exists, so a second download with the
    // same extension works only because the previous replacement deleted its archive.
    fs::copy_file(testing::ArchiveFixtures() / fixture, p);
    return p;
  }
  // The old tree has a world file and a marker with a value no test installs, so a leftover of
  // either is recognisable.
  void SetUp() override {
    PutFile(target_ / "world" / "level.dat", "old world");
    PutFile(target_ / ".native-install", "0000\n");
  }
  // Only the target and the nothing else: no staging, no archive.
  void ExpectCleanSiblings() {
    // The trailing slash also proves that "s1" is a directory. With a single expected entry, the
    // unspecified order of directory_iterator cannot matter.
    const std::vector<std::string> only = {"s1/"};
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(target_.parent_path())) {
      top.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    }
    EXPECT_EQ(top, only);
  }

  TempDir tmp_;
  // Built from tmp_, which must therefore stay declared above it, since members are initialised in
  // declaration order.
  fs::path target_ = tmp_.Path() / "servers" / "s1";
};

TEST_F(StagedReplaceTest, NativeInstallReplacesTheWholeDirectory) {
  // A stale staging directory from an interrupted run does not leak in.
  PutFile(tmp_.Path() / "servers" / "s1.staging" / "stale.txt", "stale");
  const fs::path archive = Download("gt_tree.tar.gz");
  Error e = StagedReplace(NativeInstallStage(archive, "tar.gz", target_, "", "ABCD", "https://x.test/a.tgz"));
  ASSERT_TRUE(e.ok()) << e.message();
  // The exact listing has neither "world/" nor "stale.txt", which shows that both the old target
  // and the stale staging tree were cleared rather than merged.
  const std::vector<std::string> want = {".native-install",          "server/",           "server/config/",
                                         "server/config/secret.txt", "server/readme.txt", "server/start.sh"};
  EXPECT_EQ(Listing(target_), want);
  EXPECT_EQ(FileText(target_ / ".native-install"), "ABCD\n");
#if !defined(_WIN32)  // Windows files have no mode bits
  EXPECT_EQ(static_cast<unsigned>(fs::status(target_ / ".native-install").permissions()) & 0777, 0644u);
#endif
  ExpectCleanSiblings();
}

// The contents of "server" move up one level, so "server/start.sh" in the archive ends as
// "start.sh", with the marker beside it. The emptied staging directory must go too.
TEST_F(StagedReplaceTest, SubdirBecomesTheTarget) {
  const fs::path archive = Download("iz_tree.zip");
  Error e =
      StagedReplace(NativeInstallStage(archive, "zip", target_, "server", "abcd", "https://x.test/a.zip"));
  ASSERT_TRUE(e.ok()) << e.message();
  const std::vector<std::string> want = {".native-install", "config/", "config/secret.txt", "readme.txt",
                                         "start.sh"};
  EXPECT_EQ(Listing(target_), want);
  ExpectCleanSiblings();
}

TEST_F(StagedReplaceTest, FailuresBeforeTheSwapLeaveTheOldTargetIntact) {
  struct Case {
    std::string fixture;
    std::string format;
    std::string subdir;
    std::string error;
  };
  const std::string url = "https://x.test/a";
  // The first two cases fail in extraction and the others in choosing the sub-directory. A name
  // that exists but is a regular file reads the same as a missing one, and the quoted path in the
  // last message has its backslash doubled.
  const Case cases[] = {
      {"z_dotdot.zip", "zip", "",
       "install: native_download: extract " + url + R"(: zip member "../evil.txt" escapes the target dir)"},
      {"not_gzip.tar.gz", "tar.gz", "",
       "install: native_download: extract " + url + ": gzip: invalid header"},
      {"iz_tree.zip", "zip", "nope", "install: native_download: subdir \"nope\" not found in archive " + url},
      {"iz_tree.zip", "zip", "server/readme.txt",
       "install: native_download: subdir \"server/readme.txt\" not found in archive " + url},
      {"iz_tree.zip", "zip", "../x", R"(install: native_download: subdir "../x" escapes the archive)"},
      {"iz_tree.zip", "zip", "C:\\x", R"(install: native_download: subdir "C:\\x" must be relative)"},
  };
  // All cases run against one target, so each also relies on the earlier failures having left it
  // untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture + " " + c.subdir);
    const fs::path archive = Download(c.fixture);
    Error e = StagedReplace(NativeInstallStage(archive, c.format, target_, c.subdir, "abcd", url));
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(FileText(target_ / "world" / "level.dat"), "old world");
    EXPECT_EQ(FileText(target_ / ".native-install"), "0000\n");
    ExpectCleanSiblings();
  }
}

TEST_F(StagedReplaceTest, SteamcmdCheckRefusesATreeWithoutTheProgram) {
  const fs::path archive = Download("iz_tree.zip");
  Error e = StagedReplace(SteamcmdStage(archive, target_, "steamcmd.exe"));
  EXPECT_EQ(e.message(), "install: ensure_steamcmd: bootstrap zip did not contain steamcmd.exe");
  EXPECT_EQ(FileText(target_ / "world" / "level.dat"), "old world");
  ExpectCleanSiblings();

  const fs::path again = Download("iz_tree.zip");
  // The archive's "server" is a directory, yet it satisfies the check for the program, which lets
  // the same fixture serve for the success path.
  e = StagedReplace(SteamcmdStage(again, target_, "server"));
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(fs::is_regular_file(target_ / "server" / "start.sh"));
  EXPECT_FALSE(fs::exists(target_ / "world"));
  ExpectCleanSiblings();
}

TEST_F(StagedReplaceTest, RuntimeWritesItsReleaseMarker) {
  const fs::path archive = Download("gt_tree.tar.xz");
  Error e = StagedReplace(RuntimeStage(archive, target_, "jdk-21.0.5+11-jre", "tar.xz"));
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(FileText(target_ / ".release"), "jdk-21.0.5+11-jre\n");
  EXPECT_TRUE(fs::is_regular_file(target_ / "server" / "start.sh"));
  ExpectCleanSiblings();
}

// The second write covers replacing an existing file, and the listing afterwards shows that no
// temporary file stays behind.
TEST(AtomicWriteFile, WholeOrNothing) {
  TempDir tmp;
  const fs::path p = tmp.Path() / "version_manifest_v2.json";
  ASSERT_TRUE(AtomicWriteFile(p, "{\"a\":1}").ok());
  EXPECT_EQ(FileText(p), "{\"a\":1}");
  ASSERT_TRUE(AtomicWriteFile(p, "{}").ok());
  EXPECT_EQ(FileText(p), "{}");
  const std::vector<std::string> only = {"version_manifest_v2.json"};
  EXPECT_EQ(Listing(tmp.Path()), only);
  // The directory must exist; nothing is created when it does not.
  Error e = AtomicWriteFile(tmp.Path() / "missing" / "x.json", "{}");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(Listing(tmp.Path()), only);
}

TEST(WithSuffix, AppendsToTheLastElement) {
  EXPECT_EQ(WithSuffix(fs::path("a") / "b", ".staging"), fs::path("a") / "b.staging");
  // A plain append after the trailing separator would give "a/b/.staging", a path inside the
  // directory instead of its sibling.
  EXPECT_EQ(WithSuffix(fs::path("a/b/"), ".staging"), fs::path("a/b.staging"));
  EXPECT_EQ(WithSuffix(fs::path("java-21"), ".download"), fs::path("java-21.download"));
}

TEST(CreatePartial, UniqueNamesBesideTheDestination) {
  TempDir tmp;
  const fs::path dest = tmp.Path() / "server.jar";
  // Both files are open at once for the same destination, so the names must differ through their
  // random suffixes.
  auto a = CreatePartial(dest);
  auto b = CreatePartial(dest);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(a->path().parent_path(), tmp.Path());
  // rfind with position 0 can match only at the start, which makes this a prefix test that leaves
  // the random part open.
  EXPECT_EQ(a->path().filename().string().rfind("server.jar.partial-", 0), 0u);
  // Closed explicitly because the destructor would swallow an error.
  EXPECT_TRUE(a->Close().ok());
  EXPECT_TRUE(b->Close().ok());
  auto missing = CreatePartial(tmp.Path() / "no" / "x.jar");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("open ", 0), 0u) << missing.error().message();
}

}  // namespace
}  // namespace hv::install
