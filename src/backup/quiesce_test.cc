// Quiesce against a stand-in server process that answers the save commands
// the way a Minecraft server does, through its real standard input and
// output.
//
// The stand-in is a Linux Python, and Wine starts a Linux program without the
// pipes it is handed as its standard streams (they read nothing and end at
// once): under Wine these cases cannot talk to it, so they run on POSIX only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <mutex>
#include <thread>

#include "backup/backup.h"
#include "backup/internal/steps.h"
#include "backuptest/world.h"

#if !defined(_WIN32)
// Runs real backups against a Python child process to check that saving is paused around the copy
// and resumed afterwards, on success and on failure. Commands from the engine go down a pipe to
// the child's standard input; a reader thread collects what it prints, and the watcher and the
// tests wait on those lines. Each test first awaits the "Done (" line, then makes its watcher,
// then starts the backup.
extern char** environ;

namespace hv::backup {
namespace {

namespace fs = std::filesystem;
using backuptest::FixtureDir;
using backuptest::MinecraftQuiesce;
using backuptest::TempDir;
using namespace std::chrono_literals;

class StandInServer : public CommandSender {
 public:
  explicit StandInServer(const fs::path& dir) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies that dup2 puts on
    // descriptors 0 and 1 do stay open there.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string script = FixtureDir() + "/fake_minecraft.py";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {"python3", script, dir.string()};
    std::vector<char*> argv;
    // These pointers refer into `args`, which must stay alive and unchanged until the spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // Started last, when the members it uses exist. Its read can reach end of file because the
    // parent's copy of out[1] is closed above.
    reader_ = std::jthread([this, fd = out[0]] { ReadLines(fd); });
  }
  // Killing the child closes its output, so the reader's read returns 0 and the thread can finish.
  // Without that, the join in the destructor of `reader_` would hang.
  ~StandInServer() override {
    ::close(stdin_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  Error SendCommand(const std::string& command) override {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(command);
    }
    const std::string line = command + "\n";
    if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return Error("write to server: broken pipe");
    }
    return {};
  }

  // Lines that arrive after the watcher was made count, also those that
  // arrive before WaitFor is called.
  class Watcher : public ConsoleWatcher {
   public:
    // With 3 lines present, the scan starts at index 3, so an older matching line cannot satisfy
    // the wait.
    explicit Watcher(StandInServer& s) : s_(s), baseline_(s.LineCount()) {}
    Error WaitFor(const Context& ctx, const RE2& pattern) override {
      std::unique_lock lock(s_.mu_);
      // The predicate rescans from the baseline on each wake-up and consumes nothing, so a second
      // wait for the same pattern can match the same line.
      bool found = ctx.Wait(s_.cv_, lock, [&] {
        for (size_t i = baseline_; i < s_.lines_.size(); ++i) {
          if (RE2::PartialMatch(s_.lines_[i], pattern)) return true;
        }
        return false;
      });
      return found ? Error() : ctx.err();
    }

   private:
    StandInServer& s_;
    size_t baseline_;
  };

  size_t LineCount() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (bounded) for a line containing `text`.
  bool Await(std::string_view text) {
    // Looks at all lines since the start, so text printed before the call succeeds at once.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      for (auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }

 private:
  void ReadLines(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      // One read may hold several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" in the
      // buffer until its newline arrives.
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> commands_;
  // Declared last so that it is destroyed, and joined, first, while the mutex and the line list
  // still exist.
  std::jthread reader_;
};

TEST(Quiesce, CopyStartsOnlyAfterTheFlushedLineAndSavesResume) {
  TempDir server;
  TempDir backups;
  StandInServer game(server.Path());
  ASSERT_TRUE(game.Await("Done ("));
  Engine engine;
  engine.dir = backups.Path();
  size_t line_at_copy = 0;
  engine.on_progress = [&](const Progress& p) {
    // Counts the lines at the moment the copy is reported, inside the callback; after the backup
    // returns, later output would be included.
    if (p.phase == "copying" && p.pct == 20) line_at_copy = game.LineCount();
  };
  StandInServer::Watcher watcher(game);
  Request r;
  r.server_id = "mc";
  r.server_dir = server.Path().string();
  r.running = true;
  r.quiesce = MinecraftQuiesce();
  r.commands = &game;
  r.console = &watcher;
  auto res = engine.BackupServer(Context(), r);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->manifest.consistency, "quiesced");
  // The copy began after "Saved the game" was printed, so the archive holds
  // the flushed world: both files stamped by the flush, consistent.
  auto lines = game.Lines();
  // Guards the index below: 0 - 1 would wrap around in size_t. With 7 lines counted, lines[6] is
  // the last one seen before the copy.
  ASSERT_GE(line_at_copy, 1u);
  EXPECT_THAT(lines[line_at_copy - 1], ::testing::HasSubstr("Saved the game"));
  TempDir out;
  ASSERT_EQ(backuptest::Shell("unzip -qq " + res->file.string() + " -d " + out.Path().string()), 0);
  const std::string level = backuptest::FileText(out / "world/level.dat");
  EXPECT_THAT(level, ::testing::StartsWith("flushed "));
  // The extra character compared is the newline, so the region file must begin with exactly the
  // stamp held in level.dat.
  EXPECT_EQ(backuptest::FileText(out / "world/region/r.0.0.mca").substr(0, level.size() + 1), level + "\n");
  // The reply arrives through the reader thread, possibly after BackupServer has returned, so it
  // is awaited rather than looked up.
  ASSERT_TRUE(game.Await("Automatic saving is now enabled"));
  EXPECT_FALSE(fs::exists(backups / "mc/quiesce-active.json"));
}

TEST(Quiesce, SavesResumeWhenTheCopyFails) {
  TempDir server;
  TempDir backups;
  StandInServer game(server.Path());
  ASSERT_TRUE(game.Await("Done ("));
  Engine engine;
  engine.dir = backups.Path();
  const SystemTime t = std::chrono::system_clock::now();
  // A fixed clock makes the archive's temporary name predictable, so the next line can occupy it
  // with a non-empty directory and make creating the archive fail.
  engine.now = [t] { return t; };
  fs::create_directories(backups / "mc" / ("world-" + internal::StampLocal(t) + ".zip.tmp/x"));
  StandInServer::Watcher watcher(game);
  Request r;
  r.server_id = "mc";
  r.server_dir = server.Path().string();
  r.running = true;
  r.quiesce = MinecraftQuiesce();
  r.commands = &game;
  r.console = &watcher;
  auto res = engine.BackupServer(Context(), r);
  // The prefix shows that the failure came from creating the archive and not from an earlier step
  // such as the pause.
  EXPECT_THAT(res.error().message(), ::testing::StartsWith("backup: create archive: "));
  ASSERT_TRUE(game.Await("Automatic saving is now enabled"));
  EXPECT_FALSE(fs::exists(backups / "mc/quiesce-active.json"));
}

}  // namespace
}  // namespace hv::backup
#endif
