#include "install/steamcmd.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <thread>

#include "fakepub/flavours.h"
#include "platform/file_lock.h"

namespace hv::install {
namespace {

using namespace std::chrono_literals;
using fakepub::FakeHost;
using fakepub::TempDir;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

fakepub::ArchiveFiles StandIns() { return fakepub::SteamCMDStandIns(); }

#if !defined(_WIN32)
// The stand-ins for SteamCMD are shell scripts (steamcmd.sh and the
// linux32/steamcmd it starts): the cases that run them are POSIX's.
bool IsExecutable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

// A process that is gone or has ended (a zombie waiting for its reaper).
bool Ended(const std::string& pid) {
  std::string stat = fakepub::FileText("/proc/" + pid + "/stat");
  // A process that has been reaped loses its /proc entry, so empty text counts as ended.
  if (stat.empty()) return true;
  // The command name stands in parentheses and may itself hold spaces or ')', so the search is for
  // the last one. The state letter follows a space: in "42 (sh) Z 1" the ')' is at index 6 and 'Z'
  // at index 8.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

#endif  // !_WIN32

// GoogleTest builds a new fixture for each test, so request counts, directories and printed text
// start fresh there, but they accumulate between steps of the same test.
class SteamCMDTest : public ::testing::Test {
 protected:
  // Each call gives a new client over the same directories and host. Its output callback holds
  // `this`, so a client must not outlive the fixture.
  SteamCMDClient Client() {
    SteamCMDClient c;
    c.cache_dir = (tmp_ / "cache").string();
    c.http = std::make_shared<net::Client>(net::ClientOptions{.timeout = 20s});
    c.bootstrap_url = cdn_.Url("/client/installer/steamcmd_linux.tar.gz");
    // This replaces the built-in host list. Hosts are compared as written, so "localhost" is off
    // the list although it reaches the same machine; the redirect test depends on that.
    c.allowed_hosts = {"127.0.0.1"};
    c.output = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      printed_ += s;
    };
    return c;
  }
  fs::path SteamDir() const { return tmp_ / "cache/steamcmd"; }
  fs::path Exe() const { return SteamDir() / "steamcmd.sh"; }
  fs::path AppDir() const { return tmp_ / "servers/app"; }
  // The stand-ins in place without a bootstrap, with `plan`.
  void PlaceStandIns(const Strings& plan) {
    // The mode is written too, because the scripts can't be started without their execute bits.
    for (const auto& [rel, f] : StandIns()) fakepub::WriteFile(SteamDir() / rel, f.data, f.mode);
    SetPlan(plan);
  }
  // An entry is "<exit code>|<text to print>", one per attempt. A line break inside the text is
  // written as a backslash and an 'n', which keeps each entry on a single line of the file.
  void SetPlan(const Strings& plan) {
    std::string text;
    for (const std::string& line : plan) text += line + "\n";
    fakepub::WriteFile(SteamDir() / "plan", text);
    // Without the counter the script starts again at the first entry, and Attempts() counts runs
    // of this plan only. Removing a file that isn't there is no error.
    fs::remove(SteamDir() / "attempts");
  }
  // A missing counter file reads as empty text and means 0: the script has not run since the plan
  // was set.
  int Attempts() const {
    const std::string n = fakepub::FileText(SteamDir() / "attempts");
    return n.empty() ? 0 : std::stoi(n);
  }
  // Runs the program at Exe() directly, without EnsureSteamCMD, so the scripts and a plan must
  // already be there.
  Error Update(int64_t app = 740, std::string branch = "", bool validate = true) {
    AppUpdateOptions o;
    o.app_id = app;
    o.install_dir = AppDir().string();
    o.branch = std::move(branch);
    o.validate = validate;
    return Client().AppUpdate(ctx_, Exe(), o);
  }

  FakeHost cdn_;
  TempDir tmp_;
  Context ctx_;
  std::mutex mu_;
  std::string printed_;
};

#if !defined(_WIN32)
TEST_F(SteamCMDTest, ProvisionsOnceKeepingModesAndRunsFromItsOwnDirectory) {
  cdn_.Serve("/client/installer/steamcmd_linux.tar.gz", fakepub::MakeArchive(StandIns(), "tar.gz"));
  auto exe = Client().EnsureSteamCMD(ctx_);
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  EXPECT_EQ(*exe, Exe());
  // The scripts must stay runnable: the tar reader keeps the mode bits.
  EXPECT_TRUE(IsExecutable(Exe()));
  EXPECT_TRUE(IsExecutable(SteamDir() / "linux32/steamcmd"));
  // The exact listing shows that the archive is not left among the unpacked files. The lock file
  // lies beside the directory, not in it.
  EXPECT_EQ(fakepub::ListDir(SteamDir()), (Strings{"linux32", "steamcmd.sh"}));
  EXPECT_EQ(fakepub::ListDir(tmp_ / "cache"), (Strings{"steamcmd", "steamcmd.lock"}));

  // Once there, nothing is asked, even of a host that is not allowed.
  SteamCMDClient off_list = Client();
  // This host would be refused if the address were looked at. Success, with the request total
  // still at 1, shows that an existing program is returned before the host check.
  off_list.bootstrap_url = "https://evil.example.com/steamcmd_linux.tar.gz";
  exe = off_list.EnsureSteamCMD(ctx_);
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  EXPECT_EQ(cdn_.Total(), 1);

  // The update below passes validate = false and no branch, so the expected arguments hold neither
  // "validate" nor "-beta".
  SetPlan({"0|Success! App '740' fully installed.\\n"});
  Error e = Update(740, "", false);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(Attempts(), 1);
  // The script runs in its own directory, where a relative install path would mean another place,
  // so the argument has to be absolute.
  const std::string dir = fs::absolute(AppDir()).string();
  // The working directory, then the arguments one by one.
  EXPECT_EQ(fakepub::FileText(SteamDir() / "args.1"), SteamDir().string() + "\n+force_install_dir\n" + dir +
                                                          "\n+login\nanonymous\n+app_update\n740\n+quit\n");
  EXPECT_TRUE(fs::is_directory(AppDir()));
  // Both streams reach the output copy.
  EXPECT_NE(printed_.find("Redirecting stderr to"), std::string::npos);
  EXPECT_NE(printed_.find("Success! App '740' fully installed."), std::string::npos);
}
#endif  // !_WIN32

TEST_F(SteamCMDTest, BootstrapRefusals) {
  const int before = cdn_.Total();
  SteamCMDClient c = Client();
  c.bootstrap_url = "https://evil.example.com/steamcmd_linux.tar.gz";
  auto exe = c.EnsureSteamCMD(ctx_);
  ASSERT_FALSE(exe.ok());
  EXPECT_EQ(exe.error().message(),
            "install: refusing steamcmd bootstrap from non-Valve host \"evil.example.com\"");
  // No published digest: plain http only from loopback.
  c.allowed_hosts = {"steamcdn.example.com"};
  // The host is on the list this time, which leaves the scheme as the only ground for refusal. The
  // fixture's own plain http address passes because it is loopback.
  c.bootstrap_url = "http://steamcdn.example.com/steamcmd_linux.tar.gz";
  exe = c.EnsureSteamCMD(ctx_);
  ASSERT_FALSE(exe.ok());
  EXPECT_EQ(exe.error().message(),
            "install: refusing steamcmd bootstrap over non-https url "
            "\"http://steamcdn.example.com/steamcmd_linux.tar.gz\"");
  // Both refusals come before any request is sent.
  EXPECT_EQ(cdn_.Total(), before);

  // Redirected off the list: not followed.
  cdn_.Redirect("/client/installer/steamcmd_linux.tar.gz", cdn_.UrlVia("localhost", "/other.tar.gz"));
  // The redirect target is the same fake server under another name, so following it would show up
  // as a hit on the second path. The host check thus covers each redirect target as well as the
  // first address.
  exe = Client().EnsureSteamCMD(ctx_);
  ASSERT_FALSE(exe.ok());
  EXPECT_NE(exe.error().message().find("refusing steamcmd bootstrap from non-Valve host \"localhost\""),
            std::string::npos)
      << exe.error().message();
  EXPECT_EQ(cdn_.Hits("/other.tar.gz"), 0);

  // An archive without the program leaves an earlier directory as it was.
  fakepub::WriteFile(SteamDir() / "keep.txt", "earlier");
  // This takes the place of the redirect on the same path. The archive downloads and unpacks well;
  // it merely lacks the program.
  cdn_.Serve("/client/installer/steamcmd_linux.tar.gz",
             fakepub::MakeArchive({{"readme.txt", {"not steamcmd"}}}, kSteamBootstrapFormat));
  exe = Client().EnsureSteamCMD(ctx_);
  ASSERT_FALSE(exe.ok());
  EXPECT_EQ(exe.error().message(),
            std::string("install: ensure_steamcmd: bootstrap zip did not contain ") + kSteamCMDProgram);
  // readme.txt is absent, so the new tree is checked before it takes the place of the old one. The
  // next check shows that no staging directory or archive stays in the cache.
  EXPECT_EQ(fakepub::ListDir(SteamDir()), Strings{"keep.txt"});
  EXPECT_EQ(fakepub::ListDir(tmp_ / "cache"), (Strings{"steamcmd", "steamcmd.lock"}));

  SteamCMDClient no_cache;
  exe = no_cache.EnsureSteamCMD(ctx_);
  ASSERT_FALSE(exe.ok());
  EXPECT_EQ(exe.error().message(), "install: ensure_steamcmd: no cache dir configured");
}

#if !defined(_WIN32)
// Exit codes 7 and 8 are retried, while 5 is final unless the output carries an incomplete signal.
// Such a signal also makes exit 0 worth another try. Without a signal, exit 0 needs the success
// line for exactly this app: "App '7400'" does not match "App '740'" because the closing quote
// differs.
TEST_F(SteamCMDTest, AttemptsAndTheirOutcomes) {
  const std::string success = "0|Success! App '740' fully installed.\\n";
  struct Case {
    const char* name;
    Strings plan;
    int attempts;
    std::string want;  // empty: success
  } cases[] = {
      {"success at once", {success}, 1, ""},
      {"exit 8 is retried", {"8|", success}, 2, ""},
      {"exit 7 four times gives up",
       {"7|", "7|", "7|", "7|"},
       4,
       "install: steam_app_update app 740: attempt 4/4 exit code 7, incomplete=false: gave up after 4 "
       "attempts"},
      {"exit 5 is final",
       {"5|ERROR! Timed out waiting for AppInfo update.\\n", success},
       1,
       "install: steam_app_update app 740: steamcmd exit code 5 (terminal)"},
      {"exit 5 with a timeout signal is retried", {"5|Error! Operation timed out.\\n", success}, 2, ""},
      {"update canceled four times",
       {"0|Update canceled: ...\\n", "0|Update canceled: ...\\n", "0|Update canceled: ...\\n",
        "0|Update canceled: ...\\n", success},
       4,
       "install: steam_app_update app 740: attempt 4/4 exit code 0, incomplete=true: gave up after 4 "
       "attempts"},
      {"failed to install although exit 0",
       {"0|ERROR! Failed to install app '740' (No subscription)\\n", success},
       1,
       "install: steam_app_update app 740: steamcmd exit code 0 without \"Success! App '740'\" (ERROR! "
       "Failed to "
       "install app '740' (No subscription))"},
      {"success of another app does not count",
       {"0|Success! App '7400' fully installed.\\n"},
       1,
       "install: steam_app_update app 740: steamcmd exit code 0 without \"Success! App '740'\""},
      {"signals are matched exactly",
       {"0|update incomplete\\nSuccess! App '740' fully installed.\\n"},
       1,
       ""},
  };
  // Each round resets the plan and the counter. Where a plan has a success after the entry that
  // should end the update, one attempt too many would turn the expected error into success and
  // raise the count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceStandIns(c.plan);
    Error e = Update();
    // A successful Error has an empty message, so one comparison serves both outcomes.
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(Attempts(), c.attempts);
  }
  // The final error keeps the last attempt's as its cause.
  PlaceStandIns({"8|", "8|", "8|", "8|"});
  Error e = Update();
  ASSERT_TRUE(e.cause());
  // The cause describes only the last attempt; "gave up after 4 attempts" belongs to the outer
  // error.
  EXPECT_EQ(e.cause().message(),
            "install: steam_app_update app 740: attempt 4/4 exit code 8, incomplete=false");
}
#endif  // !_WIN32

TEST_F(SteamCMDTest, ArgumentsAndRefusals) {
  AppUpdateOptions o;
  o.app_id = 896660;
  EXPECT_EQ(BuildAppUpdateArgs("/srv/v", o), (Strings{"+force_install_dir", "/srv/v", "+login", "anonymous",
                                                      "+app_update", "896660", "validate", "+quit"}));
  // A branch adds two arguments after the app id, and validate = false drops the "validate"
  // argument.
  o.branch = "public-test";
  o.validate = false;
  EXPECT_EQ(BuildAppUpdateArgs("/srv/v", o),
            (Strings{"+force_install_dir", "/srv/v", "+login", "anonymous", "+app_update", "896660", "-beta",
                     "public-test", "+quit"}));

  // The plan would let app 1 succeed, so the empty install directory must be refused before the
  // run, not by it. The counter staying at 0 confirms this.
  PlaceStandIns({"0|Success! App '1' fully installed.\\n"});
  EXPECT_EQ(Update(0).message(), "install: steam_app_update: invalid app id 0");
  EXPECT_EQ(Update(-5).message(), "install: steam_app_update: invalid app id -5");
  AppUpdateOptions no_dir;
  no_dir.app_id = 1;
  EXPECT_EQ(Client().AppUpdate(ctx_, Exe(), no_dir).message(),
            "install: steam_app_update: empty install dir");
  EXPECT_EQ(Attempts(), 0);
  // The refusals also come before the install directory is created.
  EXPECT_FALSE(fs::exists(AppDir()));

  EXPECT_TRUE(OutputSignalsIncomplete("x Update incomplete y"));
  EXPECT_TRUE(OutputSignalsIncomplete("Operation timed out"));
  // The phrase differs from a known signal only in its small 'u', so matching is case-sensitive.
  EXPECT_FALSE(OutputSignalsIncomplete("update canceled"));
}

#if !defined(_WIN32)
TEST_F(SteamCMDTest, CancelEndsTheShellAndTheChildItStarted) {
  PlaceStandIns({"hang|"});
  auto [ctx, cancel] = Context().WithCancel();
  // The update below blocks this thread, so the cancel has to come from another one.
  std::thread canceller([&, cancel = cancel] {
    // Wait until the child runs (it holds the output open), then cancel.
    while (!fs::exists(SteamDir() / "child.pid")) std::this_thread::sleep_for(5ms);
    cancel();
  });
  AppUpdateOptions o;
  o.app_id = 740;
  o.install_dir = AppDir().string();
  Error e = Client().AppUpdate(ctx, Exe(), o);
  // Joining comes before the checks: an ASSERT that fails returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  EXPECT_EQ(e.message(), "install: steam_app_update app 740: context canceled");
  EXPECT_TRUE(e.Is(kErrCanceled));
  // A cancelled run is not retried.
  EXPECT_EQ(Attempts(), 1);
  auto pid = [&](const char* f) {
    // The file's trailing line break must go, since the text becomes part of a /proc path.
    std::string s = fakepub::FileText(SteamDir() / f);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  // With an empty pid, Ended would read /proc/stat, which describes the whole system and no
  // process.
  ASSERT_FALSE(pid("child.pid").empty());
  // The output closed when the child let go of it, on its way out; give it
  // the moment it needs to finish ending (a live child never gets there).
  auto ended = [&](const char* f) {
    // Polls up to 2000 times with 5 ms between, so a process that survives fails the test after
    // about 10 seconds instead of hanging it.
    for (int i = 0; i < 2000 && !Ended(pid(f)); ++i) std::this_thread::sleep_for(5ms);
    return Ended(pid(f));
  };
  EXPECT_TRUE(ended("shell.pid"));
  EXPECT_TRUE(ended("child.pid"));
  // What was printed before the cancel still reaches the output copy.
  EXPECT_NE(printed_.find("Loading Steam API...OK"), std::string::npos);
}
#endif  // !_WIN32

TEST_F(SteamCMDTest, OneSteamCMDAtATimePerDirectory) {
  PlaceStandIns({"0|Success! App '740' fully installed.\\n"});
  // This is the very lock file that AppUpdate takes, so the test plays the part of another
  // SteamCMD user.
  auto held = platform::FileLock::Acquire(ctx_, tmp_ / "cache/steamcmd.lock");
  ASSERT_TRUE(held.ok()) << held.error().message();
  // While another holds the directory, an update waits; a cancelled one
  // gives up without running SteamCMD.
  auto [ctx, cancel] = Context().WithCancel();
  // Cancelling beforehand keeps the update from waiting forever on a lock that this same thread
  // holds.
  cancel();
  AppUpdateOptions o;
  o.app_id = 740;
  o.install_dir = AppDir().string();
  Error e = Client().AppUpdate(ctx, Exe(), o);
  EXPECT_EQ(e.message().rfind("install: steam_app_update app 740: wait for lock ", 0), 0u) << e.message();
  EXPECT_TRUE(e.Is(kErrCanceled));
  EXPECT_EQ(Attempts(), 0);

  // Released, the same cancelled update gets the lock and stops only at the run.
  { platform::FileLock release = std::move(held).value(); }
  // The block above moved the lock into a local whose destructor released it. The message no
  // longer mentions the lock, so a free lock is taken even under a cancelled context.
  e = Client().AppUpdate(ctx, Exe(), o);
  EXPECT_EQ(e.message(), "install: steam_app_update app 740: context canceled");
#if !defined(_WIN32)
  // And a live one runs.
  EXPECT_TRUE(Update().ok());
  // One in total, so the cancelled update before it never started the script.
  EXPECT_EQ(Attempts(), 1);
#endif
}

}  // namespace
}  // namespace hv::install
