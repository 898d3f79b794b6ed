// Test support for the backup tests: scratch directories, synthetic worlds,
// a hash of a whole directory tree and the Minecraft quiesce.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#endif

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
#include "support/eventually.h"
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
    const std::string rel = fs::relative(it->path(), root).generic_string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "link " + fs::read_symlink(it->path()).generic_string();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else {
      out[rel] = "file " + FileDigestHex(it->path(), DigestAlgo::kSha256).value_or("?");
    }
  }
  return out;
}

// The archives are read back by the host's own tools (Info-ZIP, Python's
// zipfile), which are Linux programs. A Windows test program reaches them
// only under Wine, which maps every Windows path to a Linux one and starts a
// Linux program it is asked to; on a real Windows machine they are not there.
inline bool HostToolsReachable() {
#if defined(_WIN32)
  return ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name") != nullptr;
#else
  return true;
#endif
}

// `path` as the host's tools name it: under Wine, the Linux path Wine keeps
// it at.
inline std::string HostPath(const fs::path& path) {
#if defined(_WIN32)
  using ToUnix = char* (*)(const wchar_t*);
  auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return path.string();
  char* unix_path = to_unix(fs::absolute(path).wstring().c_str());
  if (unix_path == nullptr) return path.string();
  std::string out = unix_path;
  ::HeapFree(::GetProcessHeap(), 0, unix_path);
  return out;
#else
  return path.string();
#endif
}

// Runs a command of the host's shell (/bin/sh, paths as HostPath gives
// them); its exit status.
inline int Shell(const std::string& cmd) {
#if defined(_WIN32)
  // Wine starts a Linux program detached: the process handle it gives back
  // ends at once with status 1, whatever the program does. The script
  // writes its status to a file instead, which the test waits for.
  TempDir run("hv-shell");
  const std::string dir = HostPath(run.Path());
  PutFile(run / "run.sh", "PATH=/usr/local/bin:/usr/bin:/bin; export PATH\ncd '" + dir + "' || exit 1\n(" +
                              cmd + "\n)\necho $? > status.part && mv status.part status\n");
  std::wstring line = L"Z:\\bin\\sh \"" + fs::path(dir + "/run.sh").wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, run.Path().c_str(), &si,
                        &pi)) {
    return 127;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  const fs::path status = run / "status";
  if (!testing::Eventually([&] { return fs::exists(status); }, std::chrono::minutes(10))) return 128;
  return std::stoi(FileText(status));
#else
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
#endif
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
