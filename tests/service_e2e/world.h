// The world a whole agent process sees in the service tests: the
// publishers' real host names on loopback in a private network and mount
// namespace (fakepub/internet.h), standing in for Mojang, Adoptium and
// GitHub. The Java runtime it publishes is a stand-in whose bin/java checks
// its "-jar" file, as the real one does, and then execs the fake game server
// with the flags the test chose, so that the agent runs the game exactly the
// way the built-in minecraft-java recipe says.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakepub/flavours.h"
#include "fakepub/internet.h"
#include "fakepub/publishers.h"
#include "support/tls_server.h"

namespace hv::service_e2e {

namespace fs = std::filesystem;

inline constexpr int kGamePort = 25565;

// The host names the vanilla recipe's installers use.
inline const std::vector<std::string>& HostNames() {
  static const std::vector<std::string> kNames = {"piston-meta.mojang.com", "piston-data.mojang.com",
                                                  "launcher.mojang.com", "api.adoptium.net", "github.com"};
  return kNames;
}

// Moves this process into a namespace of its own with HostNames() on
// loopback (fakepub::EnterPrivateNetwork); "" on success, else why the tests
// skip.
inline std::string EnterPrivateNetwork(const fs::path& work) {
  return fakepub::EnterPrivateNetwork(work, HostNames());
}

using fakepub::Internet;
using fakepub::PublishMojang;
using fakepub::PublishTemurin;

// How the stand-in runtime's bin/java runs the fake game server.
enum class JavaLauncher {
  kBinary,      // bin/java is the fake game server itself
  kExecScript,  // bin/java is a shell script that execs bin/fakegame, as
                // launcher scripts do: the process changes its image
};

// The stand-in for Temurin's JRE: bin/java runs the fake game server (an
// executable that, like the real launcher, refuses a "-jar" file that is not
// a jar), with `game_flags` after "--port 25565" in bin/fakegame.args. The
// recipe's own arguments (JVM options, "-jar server.jar", "nogui") are taken
// in its stride.
inline std::string RuntimeArchive(const fs::path& fakegame, const std::string& game_flags,
                                  JavaLauncher launcher = JavaLauncher::kBinary) {
  const std::string top = std::string(fakepub::kJre21) + "-jre";
  fakepub::ArchiveFiles files;
  if (launcher == JavaLauncher::kBinary) {
    files[top + "/bin/java"] = {fakepub::FileText(fakegame), fs::perms(0755)};
  } else {
    files[top + "/bin/java"] = {"#!/bin/sh\nexec \"$(dirname \"$0\")/fakegame\" \"$@\"\n", fs::perms(0755)};
    files[top + "/bin/fakegame"] = {fakepub::FileText(fakegame), fs::perms(0755)};
  }
  files[top + "/bin/fakegame.args"] = {"--port " + std::to_string(kGamePort) + " " + game_flags + "\n"};
  files[top + "/release"] = {"JAVA_VERSION=\"21.0.5\"\n"};
  return fakepub::MakeArchive(files, "tar.gz");
}

// The namespace, the authority and the publishers of one test process: set
// up once, before any thread exists (as unshare requires), by a test
// environment's SetUp.
class PublishedWorld {
 public:
  // Enters the namespace and publishes Mojang and a Temurin runtime that
  // runs `fakegame` with `game_flags` through `launcher`. Skip() then tells
  // why not, if not.
  void Open(const fs::path& fakegame, const std::string& game_flags,
            JavaLauncher launcher = JavaLauncher::kBinary) {
    root_ = std::make_unique<fakepub::TempDir>();
    skip_ = EnterPrivateNetwork(root_->Path());
    if (!skip_.empty()) return;
    fs::create_directories(root_->Path() / "ca");
    ca_ = std::make_unique<testing::TestCA>(root_->Path() / "ca", HostNames());
    net_ = std::make_unique<Internet>(*ca_);
    if (!net_->Ok()) {
      skip_ = "cannot serve HTTPS on 127.0.0.1:443";
      return;
    }
    PublishMojang(*net_);
    PublishTemurin(*net_, RuntimeArchive(fakegame, game_flags, launcher));
  }
  void Close() {
    net_.reset();
    ca_.reset();
    root_.reset();
  }

  const std::string& Skip() const { return skip_; }
  const testing::TestCA& Ca() const { return *ca_; }
  Internet& Net() { return *net_; }

 private:
  std::string skip_;
  std::unique_ptr<fakepub::TempDir> root_;
  std::unique_ptr<testing::TestCA> ca_;
  std::unique_ptr<Internet> net_;
};

// Pids of the processes whose executable lies under `dir`.
inline std::vector<pid_t> ProcessesUnder(const fs::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::string prefix = fs::weakly_canonical(dir, ec).string() + "/";
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code rec;
    const fs::path exe = fs::read_symlink(e.path() / "exe", rec);
    if (!rec && exe.string().rfind(prefix, 0) == 0) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Whether `pid` names a live process (not a zombie).
inline bool Alive(pid_t pid) {
  const std::string stat = fakepub::FileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

}  // namespace hv::service_e2e
