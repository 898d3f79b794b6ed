// Test support for the backup tests: scratch directories, synthetic worlds,
// a hash of a whole directory tree and the Minecraft quiesce.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <re2/re2.h>

#include "backup/backup.h"
#include "core/digest.h"
#include "support/temp_dir.h"

namespace hv::backuptest {

namespace fs = std::filesystem;

using testing::FileText;
using testing::PutFile;
using testing::TempDir;

// Bytes from a seeded generator: incompressible.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A small world: region files (stored), level.dat and JSON (deflated), a
// session.lock that is never archived, and server files beside the world.
inline void MakeWorld(const fs::path& server, const std::string& world = "world", uint32_t seed = 1) {
  PutFile(server / world / "level.dat", "level " + std::to_string(seed));
  PutFile(server / world / "session.lock", "lock");
  for (int i = 0; i < 3; ++i) {
    PutFile(server / world / "region" / ("r.0." + std::to_string(i) + ".mca"),
            RandomBytes(20000 + i, seed + i));
  }
  PutFile(server / world / "data" / "raids.json", std::string(3000, 'r'));
  PutFile(server / world / "playerdata" / "a.dat", "player");
  PutFile(server / "server.properties", "motd=hi\n");
  PutFile(server / "ops.json", "[]");
}

// Every entry below `root` (relative path -> type and content hash), links
// by their target; two trees with the same map are the same to a server.
inline std::map<std::string, std::string> TreeHash(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else {
      out[rel] = "file " + FileDigestHex(it->path(), DigestAlgo::kSha256).value_or("?");
    }
  }
  return out;
}

// Runs a shell command; its exit status.
inline int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

// The quiesce of the Minecraft recipe, with no wait beyond the flushed line.
inline backup::Quiesce MinecraftQuiesce() {
  return backup::Quiesce{"save-off", "save-all flush", std::make_shared<RE2>("Saved the (game|world)"),
                         std::chrono::nanoseconds(0), "save-on"};
}

inline std::string FixtureDir() {
  return std::string(std::getenv("HV_SOURCE_DIR")) + "/tests/fixtures/backup";
}

}  // namespace hv::backuptest
