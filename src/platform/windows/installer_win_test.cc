// The self-update hand-off: the package is given to
// %SystemRoot%\System32\msiexec.exe, here a stand-in (the process-tree
// helper copied under that name into a SystemRoot of the test's own) that
// records its arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/digest.h"
#include "platform/installer.h"
#include "platform/tree_helper_test.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

using testhelp::kHelper;

TEST(InstallerWin, PackageNamesAndPlaces) {
  EXPECT_EQ(PackageFileName("1.2.0-beta.1"), "hv-agent-1.2.0-beta.1.msi");
  EXPECT_EQ(kPackageKind, "msi");
  EXPECT_EQ(kDefaultManifestPath, "/agent/manifest.json");
  EXPECT_EQ(DefaultUpdateDir(), fs::temp_directory_path());
  EXPECT_FALSE(CheckInstallerHandOff());
  EXPECT_EQ(ManualInstallCommand("C:\\Temp\\hv-agent-1.2.0.msi"),
            "msiexec /i \"C:\\Temp\\hv-agent-1.2.0.msi\"");
}

TEST(InstallerWin, StagedPackageIsHashedAndMustBeAFile) {
  testing::TempDir tmp("hv-msi");
  testing::PutFile(tmp / "hv-agent-1.2.0.msi", "package bytes");
  auto sha = PackageSha256(tmp / "hv-agent-1.2.0.msi");
  ASSERT_TRUE(sha.ok()) << sha.error().message();
  EXPECT_EQ(*sha, DigestHex(DigestAlgo::kSha256, "package bytes"));
  fs::create_directories(tmp / "dir.msi");
  auto dir = PackageSha256(tmp / "dir.msi");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message().rfind("open " + (tmp / "dir.msi").string() + ": ", 0), 0u)
      << dir.error().message();
  EXPECT_FALSE(PackageSha256(tmp / "missing.msi").ok());
}

TEST(InstallerWin, HandsThePackageToMsiexecOfTheSystemRoot) {
  testing::TempDir root("hv-systemroot");
  fs::create_directories(root / "System32");
  const fs::path record = root / "msiexec-args.txt";
  const fs::path package = root / "my updates" / "hv-agent-1.2.0.msi";
  testing::PutFile(package, "package bytes");
  testing::ScopedEnv system_root("SystemRoot", root.Path().string());
  testing::ScopedEnv record_to("HV_MSIEXEC_RECORD", record.string());

  // Without msiexec.exe there, nothing is started.
  const Error missing = LaunchInstaller(package);
  ASSERT_TRUE(missing);
  EXPECT_EQ(
      missing.message().rfind("msiexec not found at " + (root / "System32" / "msiexec.exe").string(), 0), 0u)
      << missing.message();

  fs::copy_file(kHelper, root / "System32" / "msiexec.exe");
  ASSERT_FALSE(LaunchInstaller(package));
  EXPECT_TRUE(
      testing::Eventually([&] { return testing::FileText(record).find("/passive\n") != std::string::npos; }));
  EXPECT_EQ(testing::FileText(record), "/i\n" + package.string() + "\n/passive\n");
}

}  // namespace
}  // namespace hv::platform
