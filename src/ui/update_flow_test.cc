// The update offer against a loopback HTTPS release host with a test
// certificate authority: the real checker downloads and verifies, the flow
// announces once per version, and the hand-off runs a stand-in xdg-open
// found on PATH that records its arguments.
#include "ui/update_flow.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devicelink/token_file.h"
#include "fakepub/update_publisher.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace hv::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The content opens with the signature of an ar archive, the container of a Debian package. The
// two constants differ in version text and filler, so their digests differ and one cannot pass for
// the other.
const std::string kPackageV2 = "!<arch>\ndebian-binary   hv-agent 2.0.0\n" + std::string(3000, 'a');
const std::string kPackageV3 = "!<arch>\ndebian-binary   hv-agent 3.0.0\n" + std::string(3000, 'b');

// Each test builds a local UpdateFlow from Options() with its callbacks bound to the fixture. The
// checker's thread reaches them through the flow, so what they record is guarded by mu_. A flow
// must end before the fixture does: its destructor joins that thread.
class UpdateFlowTest : public ::testing::Test {
 protected:
  // The authority is made once for the suite, and its trust applies to the whole process. The
  // publishers that SetUp creates take their certificates from it.
  static void SetUpTestSuite() {
    ca_dir = new testing::TempDir();
    ca = new testing::TestCA(ca_dir->Path());
    ca->TrustForProcess();
  }
  static void TearDownTestSuite() {
    delete ca;
    delete ca_dir;
  }

  // The environment has to be in place before a test constructs a flow, because the constructor
  // resolves the default download directory. The manifest variable is cleared because
  // ManifestURL() prefers it to config.json, which names this test's publisher.
  void SetUp() override {
    ::setenv("ProgramData", dir_.Path().c_str(), 1);
    ::unsetenv(update::kManifestURLEnv);
    pub_ = std::make_unique<fakepub::UpdatePublisher>(*ca);
    testing::PutFile(dir_ / "config.json",
                     R"({"update_manifest_url":")" + pub_->Url("/manifest.json") + R"("})");
    config_ = std::make_unique<settings::UiConfig>(dir_ / "config.json");
    // The stand-in opener: records its arguments, one per line.
    testing::PutFile(dir_ / "bin" / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" +
                                                    (dir_ / "opened.tmp").string() + "\"\nmv \"" +
                                                    (dir_ / "opened.tmp").string() + "\" \"" +
                                                    (dir_ / "opened").string() + "\"\n");
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    saved_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("ProgramData");
  }

  // load_token, launch_installer and download_dir stay unset, so the flow fills in its real
  // defaults and the tests exercise the token file, the xdg-open launch and the updates directory.
  // Zero waits keep the checker's own values.
  UpdateFlow::Options Options() {
    UpdateFlow::Options o;
    o.logger = log::Logger(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          logs_ += std::string(line) + "\n";
        },
        log::Level::kDebug);
    o.version = "1.0.0";
    o.config = config_.get();
    o.emit = [this](std::string_view event, const ordered_json& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(event), payload);
      cv_.notify_all();
    };
    o.open_url = [this](std::string_view url) {
      std::lock_guard lock(mu_);
      opened_.emplace_back(url);
      return Error();
    };
    // Counts instead of leaving, so a test can tell a completed hand-off (1) from a refused one
    // (0).
    o.exit = [this] {
      std::lock_guard lock(mu_);
      ++exits_;
    };
    o.host_name = [] { return std::string("GAMEPC"); };
    // The loop's first wait passes at once; every later one lasts until the
    // flow goes.
    o.sleep = [this](const Context& ctx, std::chrono::nanoseconds) {
      // The exchange lets exactly one call through, whichever thread makes it. A test that runs
      // several flows must set the flag to true again before each.
      if (first_wait_.exchange(false)) return Error();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // Nothing notifies this local condition and the predicate stays false, so only the end of
      // the context ends the wait. That comes when ~UpdateFlow requests the stop; otherwise its
      // join would hang.
      ctx.Wait(cv, lock, [] { return false; });
      return ctx.err();
    };
    return o;
  }

  std::vector<std::pair<std::string, ordered_json>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until at least n events have arrived and returns the n-th, counting from 1. After 60
  // seconds it records a failure and returns an empty pair, so the calling test goes on.
  std::pair<std::string, ordered_json> WaitEvent(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= n; })) {
      // Reads logs_ directly because mu_ is already held here; Logs() would lock it a second time.
      ADD_FAILURE() << "no event " << n << "\n" << logs_;
      return {};
    }
    return events_[n - 1];
  }
  std::string Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  int Exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  // The stand-in opener's arguments, once it has run.
  std::string Opened() {
    // The script writes opened.tmp and then renames it, so once this file exists its content is
    // complete. 6000 rounds of 10 ms give the opener about a minute.
    const fs::path file = dir_ / "opened";
    for (int i = 0; i < 6000 && !fs::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return testing::FileText(file);
  }

  fs::path UpdatesDir() const { return dir_.Path() / "Halvorn" / "updates"; }

  static testing::TempDir* ca_dir;
  static testing::TestCA* ca;
  // Declared before pub_ and config_, and therefore destroyed after them.
  testing::TempDir dir_;
  std::unique_ptr<fakepub::UpdatePublisher> pub_;
  std::unique_ptr<settings::UiConfig> config_;
  std::string saved_path_;
  // A desktop session of a person's own, unless a test says otherwise.
  testing::ScopedEnv display_{"DISPLAY", ":0"};
  // nullopt leaves a variable unset. Together with DISPLAY these variables decide whether
  // ApplyUpdate may hand off, so fixing them keeps the session the tests run in from changing the
  // outcome.
  testing::ScopedEnv wayland_display_{"WAYLAND_DISPLAY", std::nullopt};
  testing::ScopedEnv invocation_id_{"INVOCATION_ID", std::nullopt};
  testing::ScopedEnv manager_pid_{"MANAGERPID", std::nullopt};
  std::atomic<bool> first_wait_{true};
  // Guards events_, opened_, logs_ and exits_. The callbacks lock it themselves, so a test must
  // not hold it while calling into the flow.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, ordered_json>> events_;
  std::vector<std::string> opened_;
  std::string logs_;
  int exits_ = 0;
};

testing::TempDir* UpdateFlowTest::ca_dir = nullptr;
testing::TestCA* UpdateFlowTest::ca = nullptr;

TEST_F(UpdateFlowTest, AnnouncesEachVersionOnceAndKeepsTheNewest) {
  pub_->Offer("2.0.0", "v2.deb", kPackageV2, "https://halvorn.test/notes/2.0.0");
  UpdateFlow flow(Options());
  EXPECT_FALSE(flow.GetPendingUpdate().has_value());
  flow.StartUpdateChecker(Context());
  flow.StartUpdateChecker(Context());  // only the first call starts one

  auto [event, info] = WaitEvent(1);
  EXPECT_EQ(event, "update:available");
  EXPECT_EQ(info.dump(),
            R"({"version":"2.0.0","notesUrl":"https://halvorn.test/notes/2.0.0","forced":false})");
  // StartUpdateChecker logs this line before it starts the thread, so it is present by the time an
  // event arrives.
  EXPECT_NE(Logs().find("msg=\"update checker starting\" manifest=" + pub_->Url("/manifest.json") +
                        " channel=stable version=1.0.0"),
            std::string::npos)
      << Logs();

  // The package waits in <data dir>/updates, which only the agent's user
  // may enter.
  struct stat st {};
  ASSERT_EQ(::stat(UpdatesDir().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so an extra bit
  // of those kinds would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0700);
  EXPECT_EQ(testing::FileText(UpdatesDir() / "hv-agent-2.0.0.deb"), kPackageV2);

  // Found again: no second announcement, no second download.
  ASSERT_TRUE(flow.RunningChecker()->CheckNow(Context()));
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(pub_->Requests("/pkg/v2.deb"), 1);

  pub_->Offer("3.0.0", "v3.deb", kPackageV3);
  ASSERT_TRUE(flow.RunningChecker()->CheckNow(Context()));
  // Read without waiting: the test relies on CheckNow having announced the offer by the time it
  // returns.
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1].second.dump(), R"({"version":"3.0.0","notesUrl":"","forced":false})");
  auto pending = flow.GetPendingUpdate();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->version, "3.0.0");
}

TEST_F(UpdateFlowTest, ApplyHandsTheVerifiedPackageToTheInstallerAndLeaves) {
  pub_->Offer("2.0.0", "v2.deb", kPackageV2);
  UpdateFlow flow(Options());
  flow.StartUpdateChecker(Context());
  // OnUpdateAvailable stores the offer before it emits, so once the event is seen ApplyUpdate is
  // sure to find it.
  WaitEvent(1);

  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(flow.ApplyUpdate());
  // The script prints one line per argument, so a single line shows that the path was passed as
  // the only argument.
  EXPECT_EQ(Opened(), (UpdatesDir() / "hv-agent-2.0.0.deb").string() + "\n");
  EXPECT_EQ(Exits(), 1);
  EXPECT_NE(Logs().find("level=INFO msg=\"applying update\" version=2.0.0 deb=" +
                        (UpdatesDir() / "hv-agent-2.0.0.deb").string()),
            std::string::npos)
      << Logs();
}

// Where no installer can run (a headless PC, the system service), the agent
// must not leave for it: it would be gone and nothing installed. The apply
// is refused with the way to install by hand, and the offer stays.
TEST_F(UpdateFlowTest, WhereNoInstallerCanRunTheApplyIsRefusedAndTheAgentStays) {
  pub_->Offer("2.0.0", "v2.deb", kPackageV2);
  UpdateFlow flow(Options());
  flow.StartUpdateChecker(Context());
  WaitEvent(1);
  const fs::path staged = UpdatesDir() / "hv-agent-2.0.0.deb";
  const std::string by_hand = "install the package " + staged.string() + " from a terminal: cd " +
                              UpdatesDir().string() + " && sudo apt install ./hv-agent-2.0.0.deb";
  struct Case {
    std::string name;
    // nullopt unsets the variable, while "" sets it to an empty value; an empty display must count
    // as none.
    std::optional<std::string> display, wayland_display, invocation_id, manager_pid;
    std::string why;
  };
  const Case cases[] = {
      {"no display at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "no desktop session"},
      {"empty display", "", "", std::nullopt, std::nullopt, "no desktop session"},
      {"the system's service", std::nullopt, std::nullopt, "8d1f0c", std::nullopt,
       "the agent runs as a system service"},
      {"the system's service with a display", ":0", std::nullopt, "8d1f0c", std::nullopt,
       "the agent runs as a system service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    display_.Set(c.display);
    wayland_display_.Set(c.wayland_display);
    invocation_id_.Set(c.invocation_id);
    manager_pid_.Set(c.manager_pid);
    // The same offer serves every case, because a refused hand-off leaves pending_ in place.
    Error e = flow.ApplyUpdate();
    EXPECT_EQ(e.message(), "ui: update 2.0.0 cannot be installed from here (" + c.why + "); " + by_hand);
    EXPECT_EQ(Exits(), 0);
    EXPECT_TRUE(flow.GetPendingUpdate().has_value());
    EXPECT_NE(Logs().find("level=WARN msg=\"update not applied\" version=2.0.0 err=\"" + e.message() + "\""),
              std::string::npos)
        << Logs();
  }
  // ApplyUpdate logs this only after the hand-off check has passed, so not one of the cases got
  // that far.
  EXPECT_EQ(Logs().find("applying update"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "opened"));  // the opener never ran

  // A desktop session, or the user's own service manager in one, hands the
  // same offer to the opener.
  display_.Set(std::nullopt);
  wayland_display_.Set("wayland-0");
  // INVOCATION_ID still holds "8d1f0c" from the last case, which alone meant a refusal even with a
  // display. MANAGERPID is what now marks the user's own manager, so the order of the cases
  // matters here.
  manager_pid_.Set("1234");
  ASSERT_FALSE(flow.ApplyUpdate());
  EXPECT_EQ(Opened(), staged.string() + "\n");
  EXPECT_EQ(Exits(), 1);
}

TEST_F(UpdateFlowTest, AChangedPackageIsDiscardedAndAnnouncedAgainOnceVerified) {
  const fs::path staged = UpdatesDir() / "hv-agent-2.0.0.deb";
  struct Case {
    const char* name;
    std::function<void()> tamper;
  };
  const Case cases[] = {
      {"altered", [&] { testing::PutFile(staged, kPackageV2 + "x"); }},
      {"deleted", [&] { fs::remove(staged); }},
      // The same bytes behind a symbolic link: the check does not follow it.
      {"swapped for a link",
       [&] {
         testing::PutFile(dir_ / "elsewhere.deb", kPackageV2);
         fs::remove(staged);
         fs::create_symlink(dir_ / "elsewhere.deb", staged);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ends with a good package staged under this name. Removing it makes the new
    // flow start from an empty directory.
    fs::remove_all(UpdatesDir());
    {
      std::lock_guard lock(mu_);
      // Without this, WaitEvent(1) would return at once with an event of the previous case. That
      // flow has already been joined, so nothing can be added late.
      events_.clear();
    }
    first_wait_ = true;
    pub_->Offer("2.0.0", "v2.deb", kPackageV2);
    UpdateFlow flow(Options());
    flow.StartUpdateChecker(Context());
    WaitEvent(1);
    // The publisher keeps counting across the cases, so the later check compares with this figure
    // and not with a fixed number.
    const int downloads = pub_->Requests("/pkg/v2.deb");

    c.tamper();
    Error e = flow.ApplyUpdate();
    EXPECT_EQ(e.message(), "ui: staged update no longer valid, it will be re-downloaded");
    EXPECT_FALSE(flow.GetPendingUpdate().has_value());
    EXPECT_EQ(Exits(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "opened"));
    EXPECT_NE(Logs().find("level=WARN msg=\"staged update failed re-verification; discarded\""),
              std::string::npos);
    // The failed verification cleared pending_, so a second request stops before it looks at the
    // file.
    EXPECT_EQ(flow.ApplyUpdate().message(), "ui: no update staged");

    // The next check fetches the package anew and offers it again.
    ASSERT_TRUE(flow.RunningChecker()->CheckNow(Context()));
    // ApplyUpdate's call to Discard is what allows this download: a version already announced is
    // otherwise neither fetched nor announced again.
    EXPECT_EQ(pub_->Requests("/pkg/v2.deb"), downloads + 1);
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_EQ(Events()[1].second["version"], "2.0.0");
    EXPECT_EQ(testing::FileText(staged), kPackageV2);
    EXPECT_FALSE(fs::is_symlink(staged));
  }
}

TEST_F(UpdateFlowTest, RefusalsAndMissingPieces) {
  // No checker is started here. The offers go straight into OnUpdateAvailable, which replaces the
  // pending one each time, even for the same version.
  UpdateFlow flow(Options());
  EXPECT_EQ(flow.ApplyUpdate().message(), "ui: no update staged");
  EXPECT_EQ(flow.OpenUpdateNotes().message(), "ui: no release notes to open");

  update::Available offer;
  offer.version = "2.0.0";
  offer.package_path = UpdatesDir() / "hv-agent-2.0.0.deb";
  // The digest has to match the file written below, or the ApplyUpdate at the end would fail
  // verification and never reach the launcher.
  offer.sha256 = DigestHex(DigestAlgo::kSha256, kPackageV2);
  testing::PutFile(offer.package_path, kPackageV2);

  struct NotesCase {
    std::string notes_url;
    std::string want_error;
    bool opened;
  };
  const NotesCase notes[] = {
      {"", "ui: no release notes to open", false},
      {"https://halvorn.test/notes", "", true},
      {"http://halvorn.test/notes",
       R"(ui: release notes address refused: want absolute https URL, got "http://halvorn.test/notes")",
       false},
      {"file:///etc/passwd",
       R"(ui: release notes address refused: want absolute https URL, got "file:///etc/passwd")", false},
      {"javascript:alert(1)",
       R"x(ui: release notes address refused: want absolute https URL, got "javascript:alert(1)")x", false},
  };
  for (const NotesCase& c : notes) {
    SCOPED_TRACE(c.notes_url);
    {
      std::lock_guard lock(mu_);
      opened_.clear();
    }
    offer.notes_url = c.notes_url;
    flow.OnUpdateAvailable(offer);
    EXPECT_EQ(flow.OpenUpdateNotes().message(), c.want_error);
    // Locked only after OpenUpdateNotes has returned, since the open_url callback takes the same
    // mutex.
    std::lock_guard lock(mu_);
    EXPECT_EQ(opened_, c.opened ? std::vector<std::string>{c.notes_url} : std::vector<std::string>{});
  }
  EXPECT_EQ(Events().size(), std::size(notes));

  // No opener on PATH: the offer stays and the agent does not leave.
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  Error e = flow.ApplyUpdate();
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own wording after it open.
  EXPECT_EQ(
      e.message().rfind("ui: launch installer: xdg-open not found at " + (dir_ / "empty").string() + ": ", 0),
      0u)
      << e.message();
  EXPECT_EQ(Exits(), 0);
  EXPECT_TRUE(flow.GetPendingUpdate().has_value());
}

TEST_F(UpdateFlowTest, DeviceIdForTheRolloutBucket) {
  UpdateFlow::Options o = Options();
  // No token file exists yet under this test's data directory, so the id falls back to the host
  // name.
  EXPECT_EQ(UpdateFlow(o).UpdateDeviceID(), "unlinked:GAMEPC");
  o.host_name = [] { return std::string(); };
  EXPECT_EQ(UpdateFlow(o).UpdateDeviceID(), "unlinked:unknown");
  tokens::DeviceToken token;
  token.device_id = "dev-42";
  token.refresh_token = "rt";
  ASSERT_FALSE(devicelink::StoreToken(token));
  // The stored id is used without the "unlinked:" prefix, and the host name, still empty here, is
  // not asked for.
  EXPECT_EQ(UpdateFlow(o).UpdateDeviceID(), "dev-42");
}

TEST_F(UpdateFlowTest, ManifestUrlAndChannelChoice) {
  struct Case {
    const char* name;
    const char* env;
    const char* config;
    std::string url;
    std::string channel;
  };
  // The address is taken from the environment, then update_manifest_url, then the default; the
  // channel from update_channel, then channel, then stable. The last case sets neither channel
  // key, so it stays at stable although its address is overridden.
  const Case cases[] = {
      {"defaults", nullptr, "{}", "https://downloads.halvorn.com/agent/linux/manifest.json", "stable"},
      {"settings", nullptr, R"({"update_manifest_url":"https://m.test/x.json","channel":"beta"})",
       "https://m.test/x.json", "beta"},
      {"update channel first", nullptr, R"({"update_channel":"canary","channel":"beta"})",
       "https://downloads.halvorn.com/agent/linux/manifest.json", "canary"},
      {"environment first", "https://env.test/m.json", R"({"update_manifest_url":"https://m.test/x.json"})",
       "https://env.test/m.json", "stable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env != nullptr) {
      ::setenv(update::kManifestURLEnv, c.env, 1);
    } else {
      ::unsetenv(update::kManifestURLEnv);
    }
    testing::PutFile(dir_ / "c.json", c.config);
    settings::UiConfig cfg(dir_ / "c.json");
    UpdateFlow::Options o = Options();
    o.config = &cfg;
    UpdateFlow flow(o);
    EXPECT_EQ(flow.ManifestURL(), c.url);
    EXPECT_EQ(flow.UpdateChannel(), c.channel);
  }
  ::unsetenv(update::kManifestURLEnv);
}

TEST_F(UpdateFlowTest, TheEnvironmentCanShortenTheFirstWait) {
  pub_->Offer("2.0.0", "v2.deb", kPackageV2);
  ::setenv(kInitialDelayEnv, "0", 1);
  // The variable counts only while initial_delay and jitter are both zero, as they are here. Its
  // "0" becomes one nanosecond, because a plain zero would bring back the checker's default wait.
  UpdateFlow::Options o = Options();
  o.sleep = nullptr;  // the real waits: the first one is all but none
  {
    UpdateFlow flow(o);
    flow.StartUpdateChecker(Context());
    EXPECT_EQ(WaitEvent(1).second["version"], "2.0.0");
  }  // the next wait, six hours, ends with the flow
  ::unsetenv(kInitialDelayEnv);
}

}  // namespace
}  // namespace hv::ui
