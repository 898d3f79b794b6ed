/*
 * Runs the native download client's Install against a local fake HTTP host and a temporary
 * directory, checking error messages, request counts and what remains on disk. The fixture builds
 * and serves an archive and returns an asset whose digest, size and allowed host fit it; tests
 * then alter that asset to provoke a particular refusal. Request counts separate refusals made up
 * front from failures during a download, and the listing of the parent directory shows whether
 * temporary files were left behind. The install marker can turn a run into a no-op, so tests that
 * install repeatedly reseed or remove the server directory first.
 */
#include "install/native.h"

#include <gtest/gtest.h>

#include "fakepub/publishers.h"

namespace hv::install {
namespace {

using namespace std::chrono_literals;
using fakepub::ArchiveFiles;
using fakepub::FakeHost;
using fakepub::TempDir;
namespace fs = std::filesystem;

// Googletest builds a new fixture object for each test, so request counts start at zero and the
// server directory does not exist until a test or Install creates it.
class NativeTest : public ::testing::Test {
 protected:
  // Serves an archive of `files` at /<name> and describes it.
  NativeAsset Publish(const ArchiveFiles& files, const std::string& format = "tar.gz",
                      const std::string& name = "pack") {
    const std::string bytes = fakepub::MakeArchive(files, format);
    const std::string path = "/" + name + "." + format;
    host_.Serve(path, bytes);
    NativeAsset a;
    a.url = host_.Url(path);
    // Digest and size come from the same bytes that are served, so the asset passes verification
    // until a test edits one of them.
    a.sha256 = DigestHex(DigestAlgo::kSha256, bytes);
    a.archive_format = format;
    // The entry has no port because host matching ignores ports.
    a.allowed_hosts = {"127.0.0.1"};
    a.size = static_cast<int64_t>(bytes.size());
    return a;
  }

  // The server directory holding a world that must survive failures.
  void SeedOldServer() {
    fakepub::WriteFile(dir_ / "world/level.dat", "precious");
    // "old" is not the digest of an archive, so the marker never matches and Install has to go
    // ahead.
    fakepub::WriteFile(dir_ / kNativeInstallMarker, "old\n");
  }
  void ExpectOldServerIntact() {
    EXPECT_EQ(fakepub::FileText(dir_ / "world/level.dat"), "precious");
    // Neither the archive, a partial file nor the staging directory is left.
    EXPECT_EQ(fakepub::ListDir(tmp_.Path()), std::vector<std::string>{"srv"});
  }

  FakeHost host_;
  TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path dir_ = tmp_ / "srv";
  Context ctx_;
};

TEST_F(NativeTest, InstallsEachFormatAndReplacesTheServerDirectory) {
  for (const char* format : {"zip", "tar.gz", "tar.xz"}) {
    SCOPED_TRACE(format);
    // Reseeding gives every format an old world to replace; the marker left by the previous round
    // is overwritten too.
    SeedOldServer();
    NativeAsset a = Publish({{"bin/server", {"#!/bin/sh\n", fs::perms(0755)}}, {"cfg/a.txt", {"a"}}}, format,
                            std::string("pack-") + format);
    Error e = NewNativeDownloadClient(a.allowed_hosts).Install(ctx_, &a, dir_);
    ASSERT_TRUE(e.ok()) << e.message();
    // The exact listing proves that "world" is gone: the tree is replaced, not merged.
    EXPECT_EQ(fakepub::ListDir(dir_), (std::vector<std::string>{".native-install", "bin", "cfg"}));
    EXPECT_EQ(fakepub::FileText(dir_ / kNativeInstallMarker), a.sha256 + "\n");
    EXPECT_EQ(fakepub::FileText(dir_ / "cfg/a.txt"), "a");
    EXPECT_EQ(fakepub::ListDir(tmp_.Path()), std::vector<std::string>{"srv"});
  }
}

TEST_F(NativeTest, TheSameArchiveIsNotInstalledTwice) {
  NativeAsset a = Publish({{"server", {"x"}}});
  NativeDownloadClient c = NewNativeDownloadClient(a.allowed_hosts);
  ASSERT_TRUE(c.Install(ctx_, &a, dir_).ok());
  // A file added after the install stands for a played world. It would vanish if the second
  // Install replaced the directory, and the request count would rise above 1 if it downloaded
  // again.
  fakepub::WriteFile(dir_ / "world/level.dat", "played");
  ASSERT_TRUE(c.Install(ctx_, &a, dir_).ok());
  EXPECT_EQ(host_.Total(), 1);
  EXPECT_EQ(fakepub::FileText(dir_ / "world/level.dat"), "played");

  // The marker is compared without regard to letter case or white space.
  std::string upper = a.sha256;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  fakepub::WriteFile(dir_ / kNativeInstallMarker, upper + "\n");
  EXPECT_TRUE(c.Installed(dir_, a.sha256));
  ASSERT_TRUE(c.Install(ctx_, &a, dir_).ok());
  EXPECT_EQ(host_.Total(), 1);
}

TEST_F(NativeTest, RefusalsHappenBeforeTheNetworkAndTheDisk) {
  NativeAsset good = Publish({{"server", {"x"}}});
  // Each case edits a copy of a valid asset, so the expected message can only come from that edit.
  // Messages quote their values, which is why a backslash in a subdir appears doubled in them.
  // "a\..\..\x" is refused because backslashes count as separators: the first ".." undoes "a" and
  // the second climbs above the archive's root.
  struct Case {
    const char* name;
    std::function<void(NativeAsset&)> edit;
    std::string want;
  } cases[] = {
      {"empty url", [](NativeAsset& a) { a.url.clear(); }, "install: native_download: empty url"},
      {"no sha256", [](NativeAsset& a) { a.sha256.clear(); },
       "install: native_download: asset \"" + good.url + "\" has no sha256; refusing unverifiable download"},
      {"format ZIP", [](NativeAsset& a) { a.archive_format = "ZIP"; },
       "install: native_download: unsupported archive_format \"ZIP\" (zip|tar.gz|tar.xz)"},
      {"format tgz", [](NativeAsset& a) { a.archive_format = "tgz"; },
       "install: native_download: unsupported archive_format \"tgz\" (zip|tar.gz|tar.xz)"},
      {"empty allowlist", [](NativeAsset& a) { a.allowed_hosts.clear(); },
       "install: native_download: empty host allowlist; refusing \"" + good.url + "\""},
      {"host off the list",
       [](NativeAsset& a) {
         a.allowed_hosts = {"127.0.0.2", "example.com"};
       },
       "install: native_download: refusing download from non-allowlisted host \"127.0.0.1\""},
      {"sub-domain is not the host",
       [](NativeAsset& a) {
         a.url = "https://cdn.example.com/x";
         a.allowed_hosts = {"example.com"};
       },
       "install: native_download: refusing download from non-allowlisted host \"cdn.example.com\""},
      {"subdir escapes", [](NativeAsset& a) { a.subdir = "../x"; },
       "install: native_download: subdir \"../x\" escapes the archive"},
      {"subdir rooted", [](NativeAsset& a) { a.subdir = "/x"; },
       "install: native_download: subdir \"/x\" must be relative"},
      {"subdir with a drive", [](NativeAsset& a) { a.subdir = "C:\\x"; },
       "install: native_download: subdir \"C:\\\\x\" must be relative"},
      {"subdir escapes with backslashes", [](NativeAsset& a) { a.subdir = "a\\..\\..\\x"; },
       "install: native_download: subdir \"a\\\\..\\\\..\\\\x\" escapes the archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeAsset a = good;
    c.edit(a);
    Error e = NewNativeDownloadClient(a.allowed_hosts).Install(ctx_, &a, dir_);
    EXPECT_EQ(e.message(), c.want);
    // Not even an empty server directory may be created by a refused asset.
    EXPECT_FALSE(fs::exists(dir_));
  }
  // A default-constructed client has no http set; these two refusals must come before one is
  // needed.
  EXPECT_EQ(NativeDownloadClient{}.Install(ctx_, nullptr, dir_).message(),
            "install: native_download: nil asset");
  NativeAsset bad = good;
  bad.url = "http://[::1";
  // Only the start of the message is compared, as the rest is the URL parser's own text. rfind
  // with position 0 matches nowhere but at the beginning.
  EXPECT_EQ(NativeDownloadClient{}
                .Install(ctx_, &bad, dir_)
                .message()
                .rfind("install: native_download: bad url \"http://[::1\": ", 0),
            0u);
  // Publishing only registers the archive, so a total of 0 means that none of the refused installs
  // sent a request.
  EXPECT_EQ(host_.Total(), 0);
  EXPECT_TRUE(fakepub::ListDir(tmp_.Path()).empty());
}

TEST_F(NativeTest, Subdir) {
  NativeAsset a = Publish({{"server/run.sh", {"run"}}, {"server/data/x", {"x"}}, {"README", {"read me"}}});
  a.subdir = "server";
  SeedOldServer();
  Error e = NewNativeDownloadClient(a.allowed_hosts).Install(ctx_, &a, dir_);
  ASSERT_TRUE(e.ok()) << e.message();
  // The contents of "server" move up to the root of the server directory, and README, which lies
  // outside it, is dropped.
  EXPECT_EQ(fakepub::ListDir(dir_), (std::vector<std::string>{".native-install", "data", "run.sh"}));
  EXPECT_EQ(fakepub::ListDir(tmp_.Path()), std::vector<std::string>{"srv"});

  // A sub-directory that names a file: nothing is replaced.
  fs::remove_all(dir_);
  // Also needed to replace the marker: the first install recorded this same archive's digest, and
  // with it Install would return early without looking at the new subdir.
  SeedOldServer();
  a.subdir = "README";
  e = NewNativeDownloadClient(a.allowed_hosts).Install(ctx_, &a, dir_);
  EXPECT_EQ(e.message(), "install: native_download: subdir \"README\" not found in archive " + a.url);
  ExpectOldServerIntact();
}

TEST_F(NativeTest, BadArchivesLeaveTheOldServer) {
  NativeAsset good = Publish({{"server", {"new"}}});
  // The size case keeps the right digest and is off by one byte. The digest case sets size to 0,
  // which turns the size comparison off, so each case reaches its own check.
  struct Case {
    const char* name;
    int64_t size;
    std::string sha256;
    std::string want;
  } cases[] = {
      {"size", good.size - 1, good.sha256,
       "install: native_download: " + good.url + " size mismatch: got " + std::to_string(good.size) +
           " bytes, recipe says " + std::to_string(good.size - 1)},
      {"digest", 0, std::string(64, '0'),
       "install: native_download: " + good.url + " sha256 mismatch: got " + good.sha256 + ", recipe says " +
           std::string(64, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedOldServer();
    NativeAsset a = good;
    a.size = c.size;
    a.sha256 = c.sha256;
    Error e = NewNativeDownloadClient(a.allowed_hosts).Install(ctx_, &a, dir_);
    EXPECT_EQ(e.message(), c.want);
    ExpectOldServerIntact();
  }

  // A link that leaves the archive's tree fails the extraction.
#if defined(_WIN32)
  // Wine makes no symbolic links: the host's GNU tar packs one.
  TempDir src;
  // The tarball is made in a second temporary directory, so that the check for leftovers in tmp_
  // still expects "srv" alone.
  fakepub::WriteFile(src / "x", "x");
  const fs::path tarball = src / "t.tar.gz";
  // With sh -c, the first argument after the script becomes $0, here the directory to work in.
  ASSERT_TRUE(
      fakepub::RunHostTool({"sh", "-c", "cd \"$0\" && ln -s ../../x link && exec tar -czf t.tar.gz x link",
                            fakepub::HostPath(src.Path())}));
#else
  TempDir src;
  fakepub::WriteFile(src / "x", "x");
  fs::create_symlink("../../x", src / "link");
  const fs::path tarball = src / "t.tar.gz";
  ASSERT_EQ(
      std::system(("tar -czf '" + tarball.string() + "' -C '" + src.Path().string() + "' x link").c_str()),
      0);
#endif
  const std::string bytes = fakepub::FileText(tarball);
  host_.Serve("/linked.tar.gz", bytes);
  NativeAsset linked = good;
  linked.url = host_.Url("/linked.tar.gz");
  linked.sha256 = DigestHex(DigestAlgo::kSha256, bytes);
  // The copied size belongs to the other archive; 0 skips that comparison so that the run gets as
  // far as extraction.
  linked.size = 0;
  Error e = NewNativeDownloadClient(linked.allowed_hosts).Install(ctx_, &linked, dir_);
  EXPECT_EQ(e.message(), "install: native_download: extract " + linked.url +
                             ": tar member \"link\" is a link; links are not permitted");
  // The old server is still the one seeded in the last round of the loop above; neither later
  // failure may touch it.
  ExpectOldServerIntact();

  host_.Serve("/gone.tar.gz", "", 410);
  NativeAsset gone = good;
  gone.url = host_.Url("/gone.tar.gz");
  e = NewNativeDownloadClient(gone.allowed_hosts).Install(ctx_, &gone, dir_);
  EXPECT_EQ(e.message(), "install: native_download: download " + gone.url + ": unexpected status 410");
  ExpectOldServerIntact();
}

TEST_F(NativeTest, RedirectRule) {
  NativeAsset target = Publish({{"server", {"x"}}});
  const std::string file = "/pack.tar.gz";
  // A chain /hop0 -> /hop1 -> ... -> /hop<n-1> -> the archive: n redirects.
  auto chain = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // For n = 2, /hop0 leads to /hop1 and /hop1 to the archive. A later call registers the same
      // paths again and takes the place of the earlier chain.
      const std::string next = i + 1 < n ? "/hop" + std::to_string(i + 1) : file;
      host_.Redirect("/hop" + std::to_string(i), host_.Url(next));
    }
    return host_.Url("/hop0");
  };
  struct Case {
    const char* name;
    int hops;
    std::string via;  // the host name of the last hop
    HostList allow;
    std::string want_cause;  // "" = success
  } cases[] = {
      {"nine redirects", 9, "", {"127.0.0.1"}, ""},
      {"a tenth redirect", 10, "", {"127.0.0.1"}, "install: native_download: too many redirects"},
      {"to another allowed host", 1, "localhost", {"127.0.0.1", "LOCALHOST"}, ""},
      {"to a host off the list",
       1,
       "localhost",
       {"127.0.0.1"},
       "install: native_download: refusing download from non-allowlisted host \"localhost\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one archive, so a marker left by an earlier success would make Install
    // succeed without following any redirect.
    fs::remove_all(dir_);
    NativeAsset a = target;
    a.allowed_hosts = c.allow;
    a.url = chain(c.hops);
    // Replaces the first hop's target, so it gives a meaningful chain only for cases with a single
    // hop.
    if (!c.via.empty()) host_.Redirect("/hop0", host_.UrlVia(c.via, file));
    // Hits add up over the cases, so each one compares against the count before its own run.
    const int before = host_.Hits(file);
    Error e = NewNativeDownloadClient(a.allowed_hosts).Install(ctx_, &a, dir_);
    if (c.want_cause.empty()) {
      ASSERT_TRUE(e.ok()) << e.message();
      EXPECT_EQ(host_.Hits(file) - before, 1);
    } else {
      const std::string prefix = "install: native_download: download " + a.url + ": ";
      EXPECT_EQ(e.message().rfind(prefix, 0), 0u) << e.message();
      EXPECT_NE(e.message().find(c.want_cause), std::string::npos) << e.message();
      // An unchanged count shows that the redirect was refused before the target was requested.
      EXPECT_EQ(host_.Hits(file), before);
      // Unlike the up-front refusals, a failed download leaves the server directory in place but
      // empty.
      EXPECT_TRUE(fakepub::ListDir(dir_).empty());
      EXPECT_EQ(fakepub::ListDir(tmp_.Path()), std::vector<std::string>{"srv"});
    }
  }
  // The list is the client's own copy: changing the caller's afterwards
  // does not widen it.
  HostList allow{"127.0.0.1"};
  NativeDownloadClient c = NewNativeDownloadClient(allow);
  allow.push_back("localhost");
  fs::remove_all(dir_);
  NativeAsset a = target;
  // The asset itself now allows "localhost", so the refusal can only come from the list the client
  // copied when it was made.
  a.allowed_hosts = allow;
  a.url = chain(1);
  host_.Redirect("/hop0", host_.UrlVia("localhost", file));
  EXPECT_NE(c.Install(ctx_, &a, dir_).message().find("non-allowlisted host \"localhost\""),
            std::string::npos);
}

TEST_F(NativeTest, DefaultClientTimeLimit) {
  NativeDownloadClient c = NewNativeDownloadClient({"a"});
  // Stops the test here if the factory set no client, since the next line dereferences it.
  ASSERT_TRUE(c.http);
  EXPECT_EQ(c.http->timeout(), 900s);
}

}  // namespace
}  // namespace hv::install
