// Test support for the backup tests: scratch directories, synthetic worlds
// and a hash of a whole directory tree.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "core/digest.h"
#include "support/temp_dir.h"

namespace hv::backuptest {

namespace fs = std::filesystem;

using testing::TempDir;

inline void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
  WriteFile(server / world / "level.dat", "level " + std::to_string(seed));
  WriteFile(server / world / "session.lock", "lock");
  for (int i = 0; i < 3; ++i) {
    WriteFile(server / world / "region" / ("r.0." + std::to_string(i) + ".mca"),
              RandomBytes(20000 + i, seed + i));
  }
  WriteFile(server / world / "data" / "raids.json", std::string(3000, 'r'));
  WriteFile(server / world / "playerdata" / "a.dat", "player");
  WriteFile(server / "server.properties", "motd=hi\n");
  WriteFile(server / "ops.json", "[]");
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

inline std::string FixtureDir() {
  return std::string(std::getenv("HV_SOURCE_DIR")) + "/tests/fixtures/backup";
}

}  // namespace hv::backuptest
