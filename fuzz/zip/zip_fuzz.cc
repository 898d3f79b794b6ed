// Arbitrary bytes as a zip archive, read by everything that reads one: the
// member reader, extraction (with a small cap), the modpack index and its
// overrides, the Fabric and Forge launch checks on what was extracted, the
// relay client's zip and a backup's restore. Whatever they write stays
// inside their target, holds no link and no file beyond the cap; a restore
// that fails leaves the server's directory as it was.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "backup/backup.h"
#include "core/context.h"
#include "core/log.h"
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/relay_client.h"
#include "install/archive.h"
#include "install/modrinth.h"
#include "install/serverpack.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hv::fuzzing::CheckConfined;
using hv::fuzzing::Fail;
using hv::fuzzing::Snapshot;

constexpr int64_t kCap = 64 << 10;

void ReadMembers(const fs::path& archive) {
  auto zip = hv::install::ZipReader::Open(archive);
  if (!zip.ok()) return;
  char buf[4096];
  for (int members = 0; members < 4096; ++members) {
    auto more = zip->Next();
    if (!more.ok() || !*more) return;
    int64_t total = 0;
    for (;;) {
      auto n = zip->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      total += static_cast<int64_t>(*n);
      if (total > kCap) break;
    }
  }
}

// A launch file named by the checks is a relative path to a file inside.
void CheckLaunchFile(const fs::path& root, const hv::Result<std::string>& rel) {
  if (!rel.ok()) return;
  const fs::path p = root / *rel;
  if (fs::path(*rel).is_absolute() || !hv::fuzzing::ResolvesInside(root, p))
    Fail("launch file outside", *rel);
}

void Extract(const fs::path& sandbox, const fs::path& archive) {
  const fs::path root = sandbox / "extract";
  const auto kept = Snapshot(sandbox);
  (void)hv::install::ExtractZip(archive, root, kCap);
  CheckConfined(sandbox, root, kept, false, kCap);
  CheckLaunchFile(root, hv::install::ResolveFabricLaunchJar(root, ""));
  CheckLaunchFile(root, hv::install::ResolveFabricLaunchJar(root, "server/fabric-server-launch.jar"));
  CheckLaunchFile(root, hv::install::ResolveForgeArgsFile(root, "forge"));
  CheckLaunchFile(root, hv::install::ResolveForgeArgsFile(root, "neoforge"));
}

void Modpack(const fs::path& sandbox, const fs::path& archive) {
  (void)hv::install::ReadModpackIndex(archive);
  const fs::path root = sandbox / "pack";
  fs::create_directories(root);
  const auto kept = Snapshot(sandbox);
  (void)hv::install::ApplyOverrides(archive, root);
  CheckConfined(sandbox, root, kept, false, hv::install::kArchiveMemberCap);
}

void Restore(const fs::path& sandbox, std::string_view bytes) {
  hv::backup::Engine engine;
  engine.dir = sandbox / "backups";
  engine.logger = hv::log::Logger();
  const fs::path archive = engine.ServerBackupDir("s1") / "s1-2026-01-04.zip";
  hv::testing::PutFile(archive, bytes);
  const fs::path server = sandbox / "server";
  hv::testing::PutFile(server / "server.properties", "level-name=world\n");
  hv::testing::PutFile(server / "world" / "level.dat", "the live world");
  const auto before = Snapshot(server);
  const auto kept = Snapshot(sandbox);
  hv::Error err = engine.RestoreBackup(hv::Context(), "s1", server.string(), archive.filename().string(),
                                       [] { return false; });
  CheckConfined(sandbox, server, kept, false, hv::install::kArchiveMemberCap);
  if (err && Snapshot(server) != before) Fail("a failed restore changed the server directory", err.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path sandbox = hv::fuzzing::FreshDir("zip");
  const fs::path archive = sandbox / "in.zip";
  hv::testing::PutFile(archive, bytes);

  ReadMembers(archive);
  (void)hv::install::ValidateZip(archive);
  Extract(sandbox, archive);
  Modpack(sandbox, archive);
  hv::fuzzing::CheckRelayClient(sandbox, archive, hv::relay::ArchiveKind::kZip, kCap);
  Restore(sandbox, bytes);
  return 0;
}
