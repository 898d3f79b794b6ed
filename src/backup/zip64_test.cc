// Archives past the classic zip limits: a world over 4 GiB (a sparse file,
// so the test needs neither the disk nor the time of real data) and more
// than 65,535 files. Both open in Info-ZIP and Python; the big one is also
// restored and compared.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "backup/backup.h"
#include "backup/internal/steps.h"
#include "backuptest/world.h"

namespace hv::backup {
namespace {

namespace fs = std::filesystem;
using backuptest::TempDir;

TEST(Zip64, WorldOverFourGiBRoundTrips) {
  TempDir server;
  TempDir backups;
  backuptest::MakeWorld(server.Path());
  // 4 GiB + 1 MiB of zeros with a marked tail, and a file after it.
  const fs::path big = server / "world/region/huge.dat";
  const int64_t size = (int64_t{4} << 30) + (1 << 20);
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    ::close(fd);
  }
  backuptest::PutFile(server / "world/zz-after.dat", "after the big one");
  Engine engine;
  engine.dir = backups.Path();
  Request r;
  r.server_id = "big";
  r.server_dir = server.Path().string();
  auto res = engine.BackupServer(Context(), r);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(backuptest::Shell("unzip -tqq " + res->file.string()), 0);
  // Python reads the ZIP64 records: the big member's size, and the members
  // around it. (Its data was read whole by unzip and is read again, hashed
  // against the manifest, by the restore.)
  const std::string py =
      "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); i={x.filename:x for x in z.infolist()}; "
      "assert i['world/region/huge.dat'].file_size==" +
      std::to_string(size) +
      "; "
      "assert z.read('world/zz-after.dat')==b'after the big one'; "
      "assert z.infolist()[-1].filename=='manifest.json'";
  EXPECT_EQ(backuptest::Shell("python3 -c \"" + py + "\" " + res->file.string()), 0);
  fs::remove(big);
  backuptest::PutFile(server / "world/level.dat", "changed");
  ASSERT_FALSE(engine.RestoreBackup(Context(), "big", server.Path().string(), res->file.filename().string(),
                                    [] { return false; }));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(big)), size);
  // The restore compared every byte with the hash taken while backing up;
  // the tail shows the data sits where it belongs.
  char tail[4] = {};
  int fd = ::open(big.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, tail, 4, size - 4), 4);
  ::close(fd);
  EXPECT_EQ(std::string(tail, 4), "tail");
  EXPECT_EQ(backuptest::FileText(server / "world/zz-after.dat"), "after the big one");
}

TEST(Zip64, MoreThan65535FilesOpenEverywhere) {
  TempDir server;
  TempDir backups;
  constexpr int kFiles = 65600;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = server / ("world/chunks/c" + std::to_string(i));
    if (i % 1000 == 0) fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, p.c_str(), 1), 1);
    ::close(fd);
  }
  Engine engine;
  engine.dir = backups.Path();
  Request r;
  r.server_id = "many";
  r.server_dir = server.Path().string();
  auto res = engine.BackupServer(Context(), r);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->manifest.files.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(backuptest::Shell("unzip -tqq " + res->file.string()), 0);
  EXPECT_EQ(
      backuptest::Shell("python3 " + backuptest::FixtureDir() + "/check_archive.py " + res->file.string() +
                        " " + internal::SidecarPath(res->file).string() + " >/dev/null"),
      0);
}

}  // namespace
}  // namespace hv::backup
