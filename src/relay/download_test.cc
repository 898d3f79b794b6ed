#include "relay/download.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/digest.h"
#include "support/relay_testkit.h"

namespace hv::relay {
namespace {

namespace fs = std::filesystem;
using testkit::Entries;

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : release_(testkit::TestRelease(pub_.Base())) { pub_.Serve(testkit::FakeArchive()); }

  Result<fs::path> Ensure() { return EnsureFrpc(Context(), tools_.Path(), release_); }
  fs::path Client() const { return tools_.Path() / release_.installed_name; }
  fs::path Archive() const { return tools_.Path() / release_.archive_name; }

  testkit::Publisher pub_;
  testing::TempDir tools_;
  FrpRelease release_;
};

TEST_F(DownloadTest, FirstDownloadExtractsTheVerifiedClient) {
  auto path = Ensure();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, Client());
  EXPECT_EQ(pub_.requests(), 1);
  EXPECT_EQ(pub_.Paths(), std::vector<std::string>{"/v0.69.1/" + release_.archive_name});
  struct stat st {};
  ASSERT_EQ(::stat(Client().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(testing::FileText(Client()), testing::FileText(HV_FAKEFRPC_SCRIPT));
  EXPECT_EQ(testing::FileText(internal::DigestRecordPath(Client())),
            DigestHex(DigestAlgo::kSha256, testing::FileText(HV_FAKEFRPC_SCRIPT)) + "\n");
  EXPECT_EQ(Entries(tools_.Path()), (std::vector<std::string>{release_.archive_name, release_.installed_name,
                                                              release_.installed_name + ".sha256"}));
}

TEST_F(DownloadTest, ReusesWithoutDownloading) {
  ASSERT_TRUE(Ensure().ok());
  const auto written = fs::last_write_time(Client());
  // Client present and matching: neither archive nor client is touched.
  ASSERT_TRUE(Ensure().ok());
  EXPECT_EQ(pub_.requests(), 1);
  EXPECT_EQ(fs::last_write_time(Client()), written);
  // Verified archive but no client: extracted without a download.
  fs::remove(Client());
  ASSERT_TRUE(Ensure().ok());
  EXPECT_EQ(pub_.requests(), 1);
  EXPECT_TRUE(internal::ClientMatchesRecord(Client()));
}

TEST_F(DownloadTest, TamperedClientIsExtractedAgainBeforeUse) {
  ASSERT_TRUE(Ensure().ok());
  testing::PutFile(Client(), "#!/bin/sh\necho evil\n");
  EXPECT_FALSE(internal::ClientMatchesRecord(Client()));
  EXPECT_TRUE(internal::VerifyOrRestoreClient(tools_.Path(), release_).ok());
  EXPECT_EQ(testing::FileText(Client()), testing::FileText(HV_FAKEFRPC_SCRIPT));
  EXPECT_EQ(pub_.requests(), 1);

  // Without a verified archive at hand the client is refused.
  testing::PutFile(Client(), "#!/bin/sh\necho evil\n");
  testing::PutFile(Archive(), "not the archive");
  EXPECT_EQ(internal::VerifyOrRestoreClient(tools_.Path(), release_).message(),
            "relay: " + release_.installed_name +
                " does not match its recorded digest and no verified frp 0.69.1 archive is at hand");
  // Ensure repairs both, downloading again.
  ASSERT_TRUE(Ensure().ok());
  EXPECT_EQ(pub_.requests(), 2);
  EXPECT_TRUE(internal::ClientMatchesRecord(Client()));
}

TEST_F(DownloadTest, StaleArchiveIsReplaced) {
  testing::PutFile(Archive(), "an older archive");
  ASSERT_TRUE(Ensure().ok());
  EXPECT_EQ(pub_.requests(), 1);
  EXPECT_EQ(testing::FileText(Archive()), testkit::FakeArchive());
}

TEST_F(DownloadTest, TamperedArchiveIsRefusedAndNothingIsLeft) {
  std::string body = testkit::FakeArchive();
  body[body.size() / 2] ^= 0x01;
  pub_.Serve(body);
  auto path = Ensure();
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().message(), "relay: frp 0.69.1 sha256 mismatch: got " +
                                        DigestHex(DigestAlgo::kSha256, body) + ", pinned " +
                                        HV_FAKE_FRP_SHA256);
  EXPECT_TRUE(Entries(tools_.Path()).empty());
}

TEST_F(DownloadTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(FrpRelease&, testkit::Publisher&)> setup;
    std::string want;
    int requests;
  };
  const std::string other = testkit::MakeTarGz({{"frp/frps", "server"}, {"frp/frpc.toml", "x"}});
  const std::string big = testkit::MakeTarGz({{"frp/frpc", std::string(101, 'x')}});
  const std::string empty = testkit::MakeTarGz({{"frp/frpc", ""}});
  const std::vector<Case> cases = {
      {"no pin", [](FrpRelease& r, testkit::Publisher&) { r.sha256 = ""; },
       "relay: this build pins no sha256 for frp 0.69.1; refusing to download an unverified relay client", 0},
      {"status", [](FrpRelease&, testkit::Publisher& p) { p.Serve("", 404); },
       "relay: download frp 0.69.1: unexpected status 404", 1},
      {"download cap", [](FrpRelease& r, testkit::Publisher&) { r.download_cap = 100; },
       "relay: download frp 0.69.1: archive exceeds the 100-byte cap", 1},
      {"member missing",
       [&](FrpRelease& r, testkit::Publisher& p) {
         p.Serve(other);
         r.sha256 = DigestHex(DigestAlgo::kSha256, other);
       },
       R"(relay: frp tar.gz carries no member "frpc")", 1},
      {"member over the cap",
       [&](FrpRelease& r, testkit::Publisher& p) {
         p.Serve(big);
         r.sha256 = DigestHex(DigestAlgo::kSha256, big);
         r.member_cap = 100;
       },
       R"(relay: tar member "./frp/frpc" exceeds the 100-byte cap)", 1},
      {"member empty",
       [&](FrpRelease& r, testkit::Publisher& p) {
         p.Serve(empty);
         r.sha256 = DigestHex(DigestAlgo::kSha256, empty);
       },
       R"(relay: tar member "./frp/frpc" is empty)", 1},
      {"not gzip",
       [&](FrpRelease& r, testkit::Publisher& p) {
         p.Serve("plain text");
         r.sha256 = DigestHex(DigestAlgo::kSha256, "plain text");
       },
       "relay: open frp tar.gz: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Publisher pub;
    pub.Serve(testkit::FakeArchive());
    testing::TempDir tools;
    FrpRelease r = testkit::TestRelease(pub.Base());
    c.setup(r, pub);
    auto path = EnsureFrpc(Context(), tools.Path(), r);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(pub.requests(), c.requests);
    EXPECT_FALSE(fs::exists(tools.Path() / r.installed_name));
    for (const auto& name : Entries(tools.Path())) {
      EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
    }
  }
}

// A link named like the client is never taken for it: the regular member
// after it is.
TEST_F(DownloadTest, OnlyARegularMemberIsTheClient) {
  testing::TempDir dir;
  testing::PutFile(dir / "tree/a/frpc.real", "real client");
  fs::create_symlink("/bin/sh", dir / "tree/a/frpc");
  testing::PutFile(dir / "tree/b/frpc", "the client");
  auto r =
      testing::Run({HV_TAR, "-czf", (dir / "x.tar.gz").string(), "-C", (dir / "tree").string(), "a", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string body = testing::FileText(dir / "x.tar.gz");
  pub_.Serve(body);
  release_.sha256 = DigestHex(DigestAlgo::kSha256, body);
  auto path = Ensure();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(testing::FileText(*path), "the client");
  EXPECT_FALSE(fs::is_symlink(*path));
}

// The Windows release's layout: a zip, member "frpc.exe" matched by base
// name, a directory of that name skipped, the declared size held to the cap.
TEST_F(DownloadTest, ZipReleaseLayout) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "tree/a/frpc.exe");
  testing::PutFile(dir / "tree/frp_0.69.1_windows_amd64/frpc.exe", "MZ the client");
  auto r = testing::Run({HV_ZIP, "-qr", (dir / "frp.zip").string(), "a", "frp_0.69.1_windows_amd64"},
                        {.env = {}, .stdin_data = {}, .cwd = (dir / "tree").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string body = testing::FileText(dir / "frp.zip");
  pub_.Serve(body);
  release_.archive_name = "frp_0.69.1_windows_amd64.zip";
  release_.kind = ArchiveKind::kZip;
  release_.member = "frpc.exe";
  release_.installed_name = "frpc-0.69.1.exe";
  release_.sha256 = DigestHex(DigestAlgo::kSha256, body);
  auto path = Ensure();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, tools_.Path() / "frpc-0.69.1.exe");
  EXPECT_EQ(testing::FileText(*path), "MZ the client");

  fs::remove(*path);
  release_.member_cap = 4;
  auto capped = Ensure();
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message(),
            R"(relay: zip member "frp_0.69.1_windows_amd64/frpc.exe" exceeds the 4-byte cap)");
  EXPECT_FALSE(fs::exists(*path));
}

TEST(PinnedFrpReleaseTest, BuildSettings) {
  FrpRelease r = PinnedFrpRelease();
  EXPECT_EQ(r.version, "0.69.1");
  EXPECT_EQ(r.base_url, "https://github.com/fatedier/frp/releases/download");
#if defined(__x86_64__)
  EXPECT_EQ(r.archive_name, "frp_0.69.1_linux_amd64.tar.gz");
  EXPECT_EQ(r.sha256, "7be257b72dbbc60bcb3e0e25a5afd1dfac7b63f897084864d3c956dd3d5674e1");
  EXPECT_EQ(r.DownloadUrl(),
            "https://github.com/fatedier/frp/releases/download/v0.69.1/frp_0.69.1_linux_amd64.tar.gz");
#endif
  EXPECT_EQ(r.member, "frpc");
  EXPECT_EQ(r.installed_name, "frpc-0.69.1");
  EXPECT_EQ(r.member_cap, 268435456);
  EXPECT_EQ(r.download_cap, 64u << 20);
  EXPECT_EQ(r.timeout, std::chrono::minutes(5));
}

}  // namespace
}  // namespace hv::relay
