/*
 * Takes the managed Java client through its whole path against a fake publisher on this machine:
 * ask the source for the newest release, compare it with the installed marker, download, verify,
 * unpack, and find the java program. Tests of the query publish a release through the fake API,
 * while tests of the download hand the client a fixed asset whose size or digest they can falsify.
 * Results are judged by the exact directory listings and by request counts, which add up within a
 * test. Smaller tests call the marker check, the program search and the record picker directly.
 */
#include "install/temurin.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstdlib>

#include "fakepub/publishers.h"
#include "install/internal/temurin.h"

namespace hv::install {
namespace {

using namespace std::chrono_literals;
using fakepub::Publishers;
using fakepub::TempDir;
using internal::AdoptiumSource;
using internal::FindJavaExe;
using internal::PickAdoptiumAsset;
namespace fs = std::filesystem;

#if defined(__aarch64__)
// The API's word for the processor this test is built for; it must agree with the word the client
// puts in its query.
constexpr char kArch[] = "aarch64";
#else
constexpr char kArch[] = "x64";
#endif

// A source that names one fixed asset.
struct FixedSource : RuntimeSource {
  explicit FixedSource(RuntimeAsset a) : asset(std::move(a)) {}
  // Gives the same answer for whatever major version is asked, so a test must pair the asset with
  // the right one itself.
  Result<RuntimeAsset> LatestAsset(const Context&, int64_t) const override { return asset; }
  RuntimeAsset asset;
};

// Each test gets its own publisher and temporary directory, so hit counts and installed runtimes
// don't carry over to the next.
class TemurinTest : public ::testing::Test {
 protected:
  // A new client on each call keeps nothing from earlier ones, so a runtime is recognised as
  // installed only by what is on disk.
  TemurinClient Client() {
    TemurinClient c;
    auto http = std::make_shared<net::Client>(net::ClientOptions{.timeout = 20s});
    c.http = http;
    // The extra slashes must be trimmed by the source; the request target checked in the first
    // test begins with a single "/v3".
    c.source = std::make_shared<AdoptiumSource>(http, pub_.AdoptiumBase() + "//");
    c.runtimes_dir = RuntimesRoot().string();
    return c;
  }
  // Only the source is replaced. Download, verification and unpacking still run against the fake
  // host.
  TemurinClient ClientWith(RuntimeAsset asset) {
    TemurinClient c = Client();
    c.source = std::make_shared<FixedSource>(std::move(asset));
    return c;
  }
  // Serves the archive and describes it truthfully, with size and digest taken from the same
  // bytes. Tests of bad data start from this and change one field.
  RuntimeAsset AssetFor(const std::string& release, const std::string& archive) {
    pub_.Host().Serve(Publishers::RuntimePath(release), archive);
    return RuntimeAsset{release, pub_.Host().Url(Publishers::RuntimePath(release)),
                        DigestHex(DigestAlgo::kSha256, archive), static_cast<int64_t>(archive.size())};
  }
  fs::path RuntimesRoot() const { return tmp_ / "runtimes"; }
  int ArchiveHits(const std::string& release) { return pub_.Host().Hits(Publishers::RuntimePath(release)); }

  Publishers pub_;
  TempDir tmp_;
  Context ctx_;
};

TEST_F(TemurinTest, ProvisionsTheNewestRuntimeOnceAndReplacesItWhenNewer) {
  pub_.PublishRuntime(21, "jdk-21.0.5+11", Publishers::RuntimeArchive());
  auto java = Client().EnsureJava(ctx_, 21);
  ASSERT_TRUE(java.ok()) << java.error().message();
  const fs::path dir = RuntimesRoot() / "java-21";
  // The folder name comes from the archive, while "java-21" comes from the major version.
  EXPECT_EQ(*java, dir / "jdk-21.0.5+11-jre" / "bin" / "java");
  EXPECT_NE(fs::status(*java).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The marker holds the release name and a line break, not the folder name.
  EXPECT_EQ(fakepub::FileText(dir / ".release"), "jdk-21.0.5+11\n");
  // Neither the archive nor the staging directory is left.
  EXPECT_EQ(fakepub::ListDir(RuntimesRoot()), std::vector<std::string>{"java-21"});
  // The target has the slashes trimmed and asks for a JRE image of this platform.
  EXPECT_EQ(pub_.Host().Target(Publishers::AssetsPath(21)),
            std::string("/v3/assets/latest/21/hotspot?os=linux&architecture=") + kArch + "&image_type=jre");

  // Installed: one small query, no download.
  ASSERT_TRUE(Client().EnsureJava(ctx_, 21).ok());
  // Counts run from the start of the test: two queries for two calls, but a single download.
  EXPECT_EQ(pub_.Host().Hits(Publishers::AssetsPath(21)), 2);
  EXPECT_EQ(ArchiveHits("jdk-21.0.5+11"), 1);

  // A newer release replaces the whole runtime.
  pub_.PublishRuntime(21, "jdk-21.0.6+7", Publishers::RuntimeArchive("jdk-21.0.6+7-jre/bin/java"));
  java = Client().EnsureJava(ctx_, 21);
  ASSERT_TRUE(java.ok()) << java.error().message();
  EXPECT_EQ(*java, dir / "jdk-21.0.6+7-jre" / "bin" / "java");
  // The old folder must be gone, not just joined by the new one. The search takes the first folder
  // in name order, so a leftover "jdk-21.0.5+11-jre" would be found before "jdk-21.0.6+7-jre".
  EXPECT_EQ(fakepub::ListDir(dir), (std::vector<std::string>{".release", "jdk-21.0.6+7-jre"}));
}

#if !defined(_WIN32)
// The JDK's jlink, GNU tar and the image's own java are the host's: the
// test that packs and runs a real runtime image is POSIX's.
// Runs a shell command; its exit status and what it printed.
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  // popen captures standard output only, so standard error is joined to it; otherwise the tool's
  // own messages would be missing from a failure.
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = ::pclose(p);
  // A command ended by a signal has no exit status and gives -1, the same as one that could not be
  // started.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Single quotes keep the shell from interpreting the path, as long as the path itself contains
// none.
std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A real runtime image, made by the JDK's own jlink and packed as Temurin
// packs it (GNU tar, one top folder "jdk-...-jre/"), holds the legal notices
// of its modules as symbolic links into java.base's: it installs, keeps its
// links and file modes, and runs.
TEST_F(TemurinTest, RuntimeImageMadeByJlinkInstallsAndRuns) {
  // A missing jlink fails the test instead of skipping it.
  ASSERT_EQ(Shell("command -v jlink").first, 0) << "jlink missing: scripts/install-deps.sh installs a JDK";
  const std::string release = "jdk-17.0.99+1";
  const fs::path work = tmp_ / "jlink";
  // The path is only named here, because jlink creates its output directory itself and refuses one
  // that exists.
  const fs::path image = work / (release + "-jre");
  auto [made, made_out] = Shell(
      "jlink --add-modules java.base,java.logging --strip-debug --no-man-pages "
      "--no-header-files --output " +
      Quoted(image));
  ASSERT_EQ(made, 0) << made_out;
  // Without a link in the source image, the link checks further down would have nothing to prove.
  ASSERT_TRUE(fs::is_symlink(image / "legal" / "java.logging" / "LICENSE")) << "jlink made no links";
  const fs::path packed = work / "jre.tar.gz";
  // With -C, the names in the archive start at the image folder and not at the temporary
  // directory, which gives the single top folder.
  auto [tarred, tar_out] =
      Shell("tar -czf " + Quoted(packed) + " -C " + Quoted(work) + " " + Quoted(image.filename()));
  ASSERT_EQ(tarred, 0) << tar_out;
  pub_.PublishRuntime(17, release, fakepub::FileText(packed));

  auto java = Client().EnsureJava(ctx_, 17);
  ASSERT_TRUE(java.ok()) << java.error().message();
  const fs::path home = RuntimesRoot() / "java-17" / (release + "-jre");
  EXPECT_EQ(*java, home / "bin" / "java");
  // The link text must stay relative, exactly as packed, so that it resolves inside the installed
  // tree. The next check reads through it to the real notice.
  EXPECT_EQ(fs::read_symlink(home / "legal" / "java.logging" / "LICENSE"), "../java.base/LICENSE");
  EXPECT_EQ(fakepub::FileText(home / "legal" / "java.logging" / "LICENSE"),
            fakepub::FileText(image / "legal" / "java.base" / "LICENSE"));
  // All permission bits are compared, not just the one for execution.
  EXPECT_EQ(fs::status(home / "bin" / "java").permissions(),
            fs::status(image / "bin" / "java").permissions());
  // Starting Java needs its libraries and module file as well as the launcher, so this tests the
  // whole unpacked tree. The version printed is that of the host's JDK, which therefore has to be
  // a 17.
  auto [ran, version] = Shell(Quoted(*java) + " -version");
  EXPECT_EQ(ran, 0) << version;
  EXPECT_NE(version.find("17."), std::string::npos) << version;
  EXPECT_EQ(fakepub::ListDir(RuntimesRoot()), std::vector<std::string>{"java-17"});
}

#endif  // !_WIN32

TEST_F(TemurinTest, UnsupportedMajorsAreRefusedWithoutARequest) {
  // 22 and 26 lie just above supported versions, and -21 shows that the sign counts. 11 is a real
  // Java version, but not one of the four.
  for (int64_t major : {0, 11, 22, 26, -21}) {
    SCOPED_TRACE(major);
    auto java = Client().EnsureJava(ctx_, major);
    ASSERT_FALSE(java.ok());
    EXPECT_EQ(java.error().message(),
              "install: ensure_runtime supports java major 8|17|21|25, got " + std::to_string(major));
  }
  // The version is checked before the source is asked and before the runtimes directory is
  // created.
  EXPECT_EQ(pub_.Host().Total(), 0);
  EXPECT_FALSE(fs::exists(RuntimesRoot()));
}

// Whitespace around the marker text is dropped, then the name must match exactly, including letter
// case.
TEST_F(TemurinTest, ReleaseMarker) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool installed;
  } cases[] = {
      {"exact with newline", "rel-1\n", true}, {"carriage return and line feed", "rel-1\r\n", true},
      {"blanks around", "  rel-1 \t", true},   {"other letter case", "REL-1\n", false},
      {"other release", "rel-2\n", false},     {"no marker", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // The program is there in each case, so the marker alone decides the result.
    fakepub::WriteFile(d / "jdk/bin/java", "#!/bin/sh\n", fs::perms(0755));
    if (c.marker) fakepub::WriteFile(d / ".release", *c.marker);
    auto java = Client().InstalledJava(d.Path(), "rel-1");
    EXPECT_EQ(java.has_value(), c.installed);
    if (java) {
      EXPECT_EQ(*java, d / "jdk/bin/java");
    }
  }
}

// The search looks for bin/java in the directory itself, then one folder down in name order, and
// no deeper. In the name-order case "a" exists but holds no program, so it is passed over and "b"
// wins although "zulu" was created first. Something named java counts only if it is a file.
TEST_F(TemurinTest, FindJavaSearchesTwoDepthsOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string want;  // "" = not found
  } cases[] = {
      {"directly", {"bin/java"}, {}, "bin/java"},
      {"one folder down", {"jdk-21/bin/java"}, {}, "jdk-21/bin/java"},
      {"two folders down", {"a/jdk-21/bin/java"}, {}, ""},
      {"first in name order", {"zulu/bin/java", "b/bin/java", "c/bin/java"}, {"a"}, "b/bin/java"},
      {"direct one wins", {"bin/java", "a/bin/java"}, {}, "bin/java"},
      {"a directory named java", {}, {"bin/java", "x/bin/java"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const auto& f : c.files) fakepub::WriteFile(d / f, "java");
    for (const auto& f : c.dirs) fs::create_directories(d / f);
    auto java = FindJavaExe(d.Path());
    if (c.want.empty()) {
      ASSERT_FALSE(java.ok());
      EXPECT_EQ(java.error().message(), "install: no bin/java under " + d.Path().string());
    } else {
      ASSERT_TRUE(java.ok()) << java.error().message();
      EXPECT_EQ(*java, d / c.want);
    }
  }
  // A root that doesn't exist is an error too, and its message names the path.
  auto missing = FindJavaExe(tmp_ / "nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("nowhere"), std::string::npos);
}

// A record for another platform or image, or one lacking a link or release name, is skipped. The
// first record left decides: if it has no checksum the call fails, even when a later record has
// one.
TEST_F(TemurinTest, PickingTheAsset) {
  const std::string arch = kArch;
  // Builds one record in the API's layout. The size is 10 throughout, which the loop below expects
  // back.
  auto rec = [&](const std::string& release, std::string os, std::string a, std::string image,
                 std::string link, std::string checksum) {
    return nlohmann::json{{"release_name", release},
                          {"binary",
                           {{"os", os},
                            {"architecture", a},
                            {"image_type", image},
                            {"package", {{"link", link}, {"checksum", checksum}, {"size", 10}}}}}};
  };
  struct Case {
    const char* name;
    nlohmann::json list;
    std::string want_release;
    std::string want_err;
  } cases[] = {
      {"other platforms and images are skipped",
       {rec("w", "windows", "x64", "jre", "l", "c"), rec("j", "linux", arch, "jdk", "l", "c"),
        rec("m", "mac", arch, "jre", "l", "c"), rec("ok", "linux", arch, "jre", "l", "c")},
       "ok",
       ""},
      {"records without link or release are skipped",
       {rec("", "linux", arch, "jre", "l", "c"), rec("nolink", "linux", arch, "jre", "", "c"),
        rec("ok", "linux", arch, "jre", "l", "c")},
       "ok",
       ""},
      {"first qualifying record has no checksum",
       {rec("first", "linux", arch, "jre", "l", ""), rec("second", "linux", arch, "jre", "l", "c")},
       "",
       "install: adoptium asset first carries no sha256 checksum; refusing unverifiable download"},
      {"only JDK images",
       {rec("j", "linux", arch, "jdk", "l", "c")},
       "",
       "install: adoptium has no linux/" + arch + " jre asset for java 17"},
      {"letter case counts",
       {rec("j", "Linux", arch, "JRE", "l", "c")},
       "",
       "install: adoptium has no linux/" + arch + " jre asset for java 17"},
      {"empty list", nlohmann::json::array(), "",
       "install: adoptium has no linux/" + arch + " jre asset for java 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link "l" and checksum "c" are not valid values, yet they come back unchanged, so the
    // picker copies them without judging their form.
    auto a = PickAdoptiumAsset(c.list.dump(), 17);
    if (c.want_err.empty()) {
      ASSERT_TRUE(a.ok()) << a.error().message();
      EXPECT_EQ(a->release_name, c.want_release);
      EXPECT_EQ(a->download_url, "l");
      EXPECT_EQ(a->sha256, "c");
      EXPECT_EQ(a->size, 10);
    } else {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().message(), c.want_err);
    }
  }
  // An object where a list is expected, JSON that is cut short, and a member of the wrong type all
  // end in the same kind of error.
  for (const char* bad : {"{}", "[1,", "[{\"binary\": 3}]"}) {
    SCOPED_TRACE(bad);
    auto a = PickAdoptiumAsset(bad, 17);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message().rfind("install: parse adoptium assets: ", 0), 0u) << a.error().message();
  }
}

TEST_F(TemurinTest, QueryFailures) {
  // The status alone decides here; the body never gets to the JSON parser.
  pub_.Host().Serve(Publishers::AssetsPath(17), "busy", 503);
  auto java = Client().EnsureJava(ctx_, 17);
  ASSERT_FALSE(java.ok());
  EXPECT_EQ(java.error().message(), "install: adoptium assets query: unexpected status 503");

  // Unreachable: fails even with the runtime installed.
  pub_.PublishRuntime(17, "jdk-17.0.9+9", Publishers::RuntimeArchive());
  // Publishing replaced the 503 answer, so this call installs the runtime that the next step must
  // not fall back on.
  ASSERT_TRUE(Client().EnsureJava(ctx_, 17).ok());
  pub_.Host().Stop();
  // The source is asked on each call, so a failed query fails the call even though a usable
  // runtime is on disk.
  java = Client().EnsureJava(ctx_, 17);
  ASSERT_FALSE(java.ok());
  EXPECT_EQ(java.error().message().rfind("install: adoptium assets query: Get \"", 0), 0u)
      << java.error().message();
}

TEST_F(TemurinTest, ArchiveLeftByAnInterruptedRunIsUsedAndDeleted) {
  const std::string archive = Publishers::RuntimeArchive();
  RuntimeAsset asset = AssetFor("jdk-25+36", archive);
  // The name must be exactly the one the client downloads to, made of the runtime directory,
  // ".download" and the archive suffix; under another name the file would not be picked up.
  fakepub::WriteFile(RuntimesRoot() / "java-25.download.tar.gz", archive);
  auto java = ClientWith(asset).EnsureJava(ctx_, 25);
  ASSERT_TRUE(java.ok()) << java.error().message();
  // The digest of the file on disk matches the asset, so it is used without a request. It is still
  // deleted after unpacking, as the listing shows.
  EXPECT_EQ(ArchiveHits("jdk-25+36"), 0);
  EXPECT_EQ(fakepub::ListDir(RuntimesRoot()), std::vector<std::string>{"java-25"});
}

TEST_F(TemurinTest, BadDownloadsKeepThePreviousRuntime) {
  const std::string archive = Publishers::RuntimeArchive();
  // The served bytes stay correct throughout; the cases falsify only what the source says about
  // them.
  RuntimeAsset good = AssetFor("jdk-8u412", archive);
  struct Case {
    const char* name;
    int64_t size;
    std::string sha256;
    std::string want;
  } cases[] = {
      {"size", good.size + 1, good.sha256,
       "install: runtime jdk-8u412 size mismatch: got " + std::to_string(good.size) + " bytes, source says " +
           std::to_string(good.size + 1)},
      {"digest", good.size, std::string(64, 'f'),
       "install: runtime jdk-8u412 sha256 mismatch: got " + good.sha256 + ", source says " +
           std::string(64, 'f')},
      {"no digest", good.size, "",
       "install: runtime asset jdk-8u412 has no sha256; refusing unverifiable download"},
  };
  // The marker names an older release than the asset, so the client tries to replace this runtime
  // in each case.
  fakepub::WriteFile(RuntimesRoot() / "java-8/.release", "jdk-8u400\n");
  fakepub::WriteFile(RuntimesRoot() / "java-8/bin/java", "old", fs::perms(0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeAsset a = good;
    a.size = c.size;
    a.sha256 = c.sha256;
    const int before = ArchiveHits("jdk-8u412");
    auto java = ClientWith(a).EnsureJava(ctx_, 8);
    ASSERT_FALSE(java.ok());
    EXPECT_EQ(java.error().message(), c.want);
    // A wrong size or digest shows only after the download, so there is one request; a missing
    // digest is refused before any is made.
    EXPECT_EQ(ArchiveHits("jdk-8u412") - before, c.sha256.empty() ? 0 : 1);
    EXPECT_EQ(fakepub::FileText(RuntimesRoot() / "java-8/bin/java"), "old");
    // The rejected archive is deleted as well, so the next case starts without it.
    EXPECT_EQ(fakepub::ListDir(RuntimesRoot()), std::vector<std::string>{"java-8"});
  }
}

// Unpacking succeeds here, so the old runtime is already replaced when the search for java fails;
// unlike after a bad download, the previous one is gone.
TEST_F(TemurinTest, ArchiveWithoutJavaReplacesTheRuntimeThenFails) {
  const std::string archive = fakepub::MakeArchive({{"jdk/lib/modules", {"x"}}}, "tar.gz");
  RuntimeAsset asset = AssetFor("jdk-17-broken", archive);
  fakepub::WriteFile(RuntimesRoot() / "java-17/.release", "jdk-17-old\n");
  fakepub::WriteFile(RuntimesRoot() / "java-17/bin/java", "old", fs::perms(0755));
  // The second round starts from what the first left behind: a marker that matches the release,
  // but no program. Both are needed for a runtime to count as installed, and the archive was
  // deleted, so it is fetched once more.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto java = ClientWith(asset).EnsureJava(ctx_, 17);
    ASSERT_FALSE(java.ok());
    EXPECT_EQ(java.error().message(),
              "install: runtime jdk-17-broken extracted but bin/java not found under " +
                  (RuntimesRoot() / "java-17").string());
    EXPECT_EQ(fakepub::ListDir(RuntimesRoot() / "java-17"), (std::vector<std::string>{".release", "jdk"}));
    // The marker matches but java is missing: the next call downloads again.
    EXPECT_EQ(ArchiveHits("jdk-17-broken"), attempt);
  }
}

TEST_F(TemurinTest, DamagedArchiveFailsExtraction) {
  // Size and digest are computed from these very bytes, so verification passes and the failure
  // comes from unpacking.
  RuntimeAsset asset = AssetFor("jdk-21-damaged", "this is not gzip");
  auto java = ClientWith(asset).EnsureJava(ctx_, 21);
  ASSERT_FALSE(java.ok());
  EXPECT_EQ(java.error().message().rfind("install: extract runtime jdk-21-damaged: ", 0), 0u)
      << java.error().message();
  // Neither the archive, a staging directory nor a half-made "java-21" stays behind.
  EXPECT_TRUE(fakepub::ListDir(RuntimesRoot()).empty());
}

TEST_F(TemurinTest, DefaultClient) {
  TemurinClient d = TemurinClient::Default("/x/runtimes");
  EXPECT_EQ(d.runtimes_dir, "/x/runtimes");
  ASSERT_TRUE(d.http);
  EXPECT_EQ(d.http->timeout(), 600s);
  // The member is typed as the interface, so the cast both checks which source is used and gives
  // access to its fields.
  auto* src = dynamic_cast<const AdoptiumSource*>(d.source.get());
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->base_url, "https://api.adoptium.net");
  // Both pointers name the same client object, so the 600 s limit holds for the query and the
  // download alike.
  EXPECT_EQ(src->http, d.http);
  EXPECT_EQ(d.RuntimeDir(21), fs::path("/x/runtimes/java-21"));
}

}  // namespace
}  // namespace hv::install
