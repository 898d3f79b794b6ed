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

class NativeTest : public ::testing::Test {
 protected:
  // Serves an archive of `files` at /<name> and describes it.
  NativeAsset publish(const ArchiveFiles& files, const std::string& format = "tar.gz",
                      const std::string& name = "pack") {
    const std::string bytes = fakepub::makeArchive(files, format);
    const std::string path = "/" + name + "." + format;
    host_.serve(path, bytes);
    NativeAsset a;
    a.URL = host_.url(path);
    a.SHA256 = digest_hex(DigestAlgo::Sha256, bytes);
    a.ArchiveFormat = format;
    a.AllowedHosts = {"127.0.0.1"};
    a.Size = static_cast<int64_t>(bytes.size());
    return a;
  }

  // The server directory holding a world that must survive failures.
  void seedOldServer() {
    fakepub::writeFile(dir_ / "world/level.dat", "precious");
    fakepub::writeFile(dir_ / kNativeInstallMarker, "old\n");
  }
  void expectOldServerIntact() {
    EXPECT_EQ(fakepub::readFile(dir_ / "world/level.dat"), "precious");
    // Neither the archive, a partial file nor the staging directory is left.
    EXPECT_EQ(fakepub::listDir(tmp_.Path()), std::vector<std::string>{"srv"});
  }

  FakeHost host_;
  TempDir tmp_;
  fs::path dir_ = tmp_ / "srv";
  Context ctx_;
};

TEST_F(NativeTest, InstallsEachFormatAndReplacesTheServerDirectory) {
  for (const char* format : {"zip", "tar.gz", "tar.xz"}) {
    SCOPED_TRACE(format);
    seedOldServer();
    NativeAsset a = publish({{"bin/server", {"#!/bin/sh\n", fs::perms(0755)}}, {"cfg/a.txt", {"a"}}}, format,
                            std::string("pack-") + format);
    Error e = NewNativeDownloadClient(a.AllowedHosts).Install(ctx_, &a, dir_);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(fakepub::listDir(dir_), (std::vector<std::string>{".native-install", "bin", "cfg"}));
    EXPECT_EQ(fakepub::readFile(dir_ / kNativeInstallMarker), a.SHA256 + "\n");
    EXPECT_EQ(fakepub::readFile(dir_ / "cfg/a.txt"), "a");
    EXPECT_EQ(fakepub::listDir(tmp_.Path()), std::vector<std::string>{"srv"});
  }
}

TEST_F(NativeTest, TheSameArchiveIsNotInstalledTwice) {
  NativeAsset a = publish({{"server", {"x"}}});
  NativeDownloadClient c = NewNativeDownloadClient(a.AllowedHosts);
  ASSERT_TRUE(c.Install(ctx_, &a, dir_).ok());
  fakepub::writeFile(dir_ / "world/level.dat", "played");
  ASSERT_TRUE(c.Install(ctx_, &a, dir_).ok());
  EXPECT_EQ(host_.total(), 1);
  EXPECT_EQ(fakepub::readFile(dir_ / "world/level.dat"), "played");

  // The marker is compared without regard to letter case or white space.
  std::string upper = a.SHA256;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  fakepub::writeFile(dir_ / kNativeInstallMarker, upper + "\n");
  EXPECT_TRUE(c.installed(dir_, a.SHA256));
  ASSERT_TRUE(c.Install(ctx_, &a, dir_).ok());
  EXPECT_EQ(host_.total(), 1);
}

TEST_F(NativeTest, RefusalsHappenBeforeTheNetworkAndTheDisk) {
  NativeAsset good = publish({{"server", {"x"}}});
  struct Case {
    const char* name;
    std::function<void(NativeAsset&)> edit;
    std::string want;
  } cases[] = {
      {"empty url", [](NativeAsset& a) { a.URL.clear(); }, "install: native_download: empty url"},
      {"no sha256", [](NativeAsset& a) { a.SHA256.clear(); },
       "install: native_download: asset \"" + good.URL + "\" has no sha256; refusing unverifiable download"},
      {"format ZIP", [](NativeAsset& a) { a.ArchiveFormat = "ZIP"; },
       "install: native_download: unsupported archive_format \"ZIP\" (zip|tar.gz|tar.xz)"},
      {"format tgz", [](NativeAsset& a) { a.ArchiveFormat = "tgz"; },
       "install: native_download: unsupported archive_format \"tgz\" (zip|tar.gz|tar.xz)"},
      {"empty allowlist", [](NativeAsset& a) { a.AllowedHosts.clear(); },
       "install: native_download: empty host allowlist; refusing \"" + good.URL + "\""},
      {"host off the list",
       [](NativeAsset& a) {
         a.AllowedHosts = {"127.0.0.2", "example.com"};
       },
       "install: native_download: refusing download from non-allowlisted host \"127.0.0.1\""},
      {"sub-domain is not the host",
       [](NativeAsset& a) {
         a.URL = "https://cdn.example.com/x";
         a.AllowedHosts = {"example.com"};
       },
       "install: native_download: refusing download from non-allowlisted host \"cdn.example.com\""},
      {"subdir escapes", [](NativeAsset& a) { a.Subdir = "../x"; },
       "install: native_download: subdir \"../x\" escapes the archive"},
      {"subdir rooted", [](NativeAsset& a) { a.Subdir = "/x"; },
       "install: native_download: subdir \"/x\" must be relative"},
      {"subdir with a drive", [](NativeAsset& a) { a.Subdir = "C:\\x"; },
       "install: native_download: subdir \"C:\\\\x\" must be relative"},
      {"subdir escapes with backslashes", [](NativeAsset& a) { a.Subdir = "a\\..\\..\\x"; },
       "install: native_download: subdir \"a\\\\..\\\\..\\\\x\" escapes the archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeAsset a = good;
    c.edit(a);
    Error e = NewNativeDownloadClient(a.AllowedHosts).Install(ctx_, &a, dir_);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_FALSE(fs::exists(dir_));
  }
  EXPECT_EQ(NativeDownloadClient{}.Install(ctx_, nullptr, dir_).message(),
            "install: native_download: nil asset");
  NativeAsset bad = good;
  bad.URL = "http://[::1";
  EXPECT_EQ(NativeDownloadClient{}
                .Install(ctx_, &bad, dir_)
                .message()
                .rfind("install: native_download: bad url \"http://[::1\": ", 0),
            0u);
  EXPECT_EQ(host_.total(), 0);
  EXPECT_TRUE(fakepub::listDir(tmp_.Path()).empty());
}

TEST_F(NativeTest, Subdir) {
  NativeAsset a = publish({{"server/run.sh", {"run"}}, {"server/data/x", {"x"}}, {"README", {"read me"}}});
  a.Subdir = "server";
  seedOldServer();
  Error e = NewNativeDownloadClient(a.AllowedHosts).Install(ctx_, &a, dir_);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(fakepub::listDir(dir_), (std::vector<std::string>{".native-install", "data", "run.sh"}));
  EXPECT_EQ(fakepub::listDir(tmp_.Path()), std::vector<std::string>{"srv"});

  // A sub-directory that names a file: nothing is replaced.
  fs::remove_all(dir_);
  seedOldServer();
  a.Subdir = "README";
  e = NewNativeDownloadClient(a.AllowedHosts).Install(ctx_, &a, dir_);
  EXPECT_EQ(e.message(), "install: native_download: subdir \"README\" not found in archive " + a.URL);
  expectOldServerIntact();
}

TEST_F(NativeTest, BadArchivesLeaveTheOldServer) {
  NativeAsset good = publish({{"server", {"new"}}});
  struct Case {
    const char* name;
    int64_t size;
    std::string sha256;
    std::string want;
  } cases[] = {
      {"size", good.Size - 1, good.SHA256,
       "install: native_download: " + good.URL + " size mismatch: got " + std::to_string(good.Size) +
           " bytes, recipe says " + std::to_string(good.Size - 1)},
      {"digest", 0, std::string(64, '0'),
       "install: native_download: " + good.URL + " sha256 mismatch: got " + good.SHA256 + ", recipe says " +
           std::string(64, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seedOldServer();
    NativeAsset a = good;
    a.Size = c.size;
    a.SHA256 = c.sha256;
    Error e = NewNativeDownloadClient(a.AllowedHosts).Install(ctx_, &a, dir_);
    EXPECT_EQ(e.message(), c.want);
    expectOldServerIntact();
  }

  // A link that leaves the archive's tree fails the extraction.
  TempDir src;
  fakepub::writeFile(src / "x", "x");
  fs::create_symlink("../../x", src / "link");
  const fs::path tarball = src / "t.tar.gz";
  ASSERT_EQ(
      std::system(("tar -czf '" + tarball.string() + "' -C '" + src.Path().string() + "' x link").c_str()),
      0);
  const std::string bytes = fakepub::readFile(tarball);
  host_.serve("/linked.tar.gz", bytes);
  NativeAsset linked = good;
  linked.URL = host_.url("/linked.tar.gz");
  linked.SHA256 = digest_hex(DigestAlgo::Sha256, bytes);
  linked.Size = 0;
  Error e = NewNativeDownloadClient(linked.AllowedHosts).Install(ctx_, &linked, dir_);
  EXPECT_EQ(e.message(), "install: native_download: extract " + linked.URL +
                             ": tar member \"link\" is a link; links are not permitted");
  expectOldServerIntact();

  host_.serve("/gone.tar.gz", "", 410);
  NativeAsset gone = good;
  gone.URL = host_.url("/gone.tar.gz");
  e = NewNativeDownloadClient(gone.AllowedHosts).Install(ctx_, &gone, dir_);
  EXPECT_EQ(e.message(), "install: native_download: download " + gone.URL + ": unexpected status 410");
  expectOldServerIntact();
}

TEST_F(NativeTest, RedirectRule) {
  NativeAsset target = publish({{"server", {"x"}}});
  const std::string file = "/pack.tar.gz";
  // A chain /hop0 -> /hop1 -> ... -> /hop<n-1> -> the archive: n redirects.
  auto chain = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::string next = i + 1 < n ? "/hop" + std::to_string(i + 1) : file;
      host_.redirect("/hop" + std::to_string(i), host_.url(next));
    }
    return host_.url("/hop0");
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
    fs::remove_all(dir_);
    NativeAsset a = target;
    a.AllowedHosts = c.allow;
    a.URL = chain(c.hops);
    if (!c.via.empty()) host_.redirect("/hop0", host_.urlVia(c.via, file));
    const int before = host_.hits(file);
    Error e = NewNativeDownloadClient(a.AllowedHosts).Install(ctx_, &a, dir_);
    if (c.want_cause.empty()) {
      ASSERT_TRUE(e.ok()) << e.message();
      EXPECT_EQ(host_.hits(file) - before, 1);
    } else {
      const std::string prefix = "install: native_download: download " + a.URL + ": ";
      EXPECT_EQ(e.message().rfind(prefix, 0), 0u) << e.message();
      EXPECT_NE(e.message().find(c.want_cause), std::string::npos) << e.message();
      EXPECT_EQ(host_.hits(file), before);
      EXPECT_TRUE(fakepub::listDir(dir_).empty());
      EXPECT_EQ(fakepub::listDir(tmp_.Path()), std::vector<std::string>{"srv"});
    }
  }
  // The list is the client's own copy: changing the caller's afterwards
  // does not widen it.
  HostList allow{"127.0.0.1"};
  NativeDownloadClient c = NewNativeDownloadClient(allow);
  allow.push_back("localhost");
  fs::remove_all(dir_);
  NativeAsset a = target;
  a.AllowedHosts = allow;
  a.URL = chain(1);
  host_.redirect("/hop0", host_.urlVia("localhost", file));
  EXPECT_NE(c.Install(ctx_, &a, dir_).message().find("non-allowlisted host \"localhost\""),
            std::string::npos);
}

TEST_F(NativeTest, DefaultClientTimeLimit) {
  NativeDownloadClient c = NewNativeDownloadClient({"a"});
  ASSERT_TRUE(c.HTTP);
  EXPECT_EQ(c.HTTP->timeout(), 900s);
}

}  // namespace
}  // namespace hv::install
