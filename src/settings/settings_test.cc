/*
 * Checks the settings object and the functions over it against real files: where the paths fall,
 * how stored values are read or replaced by defaults, how a page patch is checked and written, and
 * what becomes of a file that could not be taken in. The fixture-based tests share one path in a
 * temporary directory, one fixed clock and one log collector. They usually put a file in place,
 * open a config on it, act, then compare the file's exact text and the logged lines. The order
 * matters, because a config reads its file once, at construction, so a file written later is seen
 * only by a config opened after it.
 */
#include "settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/file.h"
#include "core/format.h"
#include "settings/deployment.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace hv::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects the logger's lines.
struct Lines {
  // Guards lines while the logger callback appends. The tests read lines directly, without the
  // lock, so they must do so when nothing is logging from another thread.
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned logger holds a pointer to this object, so the object must stay in place and
  // outlive each config or call that logs through it.
  log::Logger Logger() {
    return log::Logger([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
};

// Gives each test its own directory, path and log. A test's configs are locals of its body, so
// they are gone before the log collector they write to is destroyed.
class SettingsTest : public ::testing::Test {
 protected:
  // Replaces the whole file, creating its directory when needed. The stream is a temporary, so it
  // is flushed and closed by the end of the statement and the next line can already open the file.
  void WriteFile(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_) << text;
  }
  // A file that cannot be read gives a marker text instead, so a comparison fails with a readable
  // message rather than with an empty string.
  std::string FileText() { return ReadFile(path_).value_or(std::string("<missing>")); }

  // The clock is fixed at 09:20:31.5 on 2026-12-16 UTC, so a file moved aside gets the known
  // suffix 20261216T092031Z, with the half second dropped. The pointer lets a test replace its
  // config with a freshly loaded one, as UiConfig itself cannot be assigned.
  std::unique_ptr<UiConfig> Open() {
    return std::make_unique<UiConfig>(path_, lines_.Logger(), [] {
      std::chrono::system_clock::time_point t;
      ParseRfc3339("2026-12-16T09:20:31.5Z", &t);
      return t;
    });
  }

  // Must be declared before path_, whose initialiser uses it: members are initialised in the order
  // of declaration.
  hv::testing::TempDir dir_{"hv-settings"};
  // The subdirectory does not exist at first, so a test that writes without WriteFile also shows
  // that Set creates the directory.
  fs::path path_ = dir_ / "Halvorn" / "config.json";
  Lines lines_;
};

TEST(Paths, FollowTheDataDirectory) {
  testing::ScopedEnv program_data("ProgramData", "/srv/pd");
  testing::ScopedEnv xdg("XDG_DATA_HOME");
  testing::ScopedEnv home("HOME");
  EXPECT_EQ(DefaultUIConfigPath(), fs::path("/srv/pd/Halvorn/config.json"));
  EXPECT_EQ(DefaultDataDir(), fs::path("/srv/pd/Halvorn"));
  // The config's own path plays no part in its default directories: the file is under
  // /nonexistent, yet the servers directory comes from the environment. Comparing as fs::path
  // rather than as text keeps the check independent of the separator used.
  EXPECT_EQ(fs::path(UiConfig("/nonexistent/config.json").ServersDir()), fs::path("/srv/pd/Halvorn/servers"));
  // With nothing that names a data root, both are relative to the working
  // directory.
  program_data.Set(nullptr);
  xdg.Set(nullptr);
  home.Set(nullptr);
  EXPECT_EQ(DefaultUIConfigPath(), fs::path("config.json"));
  UiConfig cfg("/nonexistent/config.json");
  // Paths compare element by element, so "./servers" and "servers" differ. The default directories
  // carry the leading dot, while the configuration path checked above is the bare file name.
  EXPECT_EQ(fs::path(cfg.ServersDir()), fs::path(".") / "servers");
  EXPECT_EQ(fs::path(cfg.BackupsDir()), fs::path(".") / "backups");
}

TEST_F(SettingsTest, TypedReadsTreatWrongTypesAsMissing) {
  // Each value that must be refused would pass under a lenient conversion: "90" could become 90
  // and 1 could become true. The fallbacks below differ from those results, so a conversion would
  // show.
  WriteFile(R"({"servers_dir": "", "cpu_cap_pct": "90", "ram_cap_gb": 7.5, "start_with_windows": 1,
                "channel": "beta", "cache_dir": "/c", "relay_region": null})");
  auto cfg = Open();
  EXPECT_EQ(cfg->Str("servers_dir", "d"), "d");
  EXPECT_EQ(cfg->Num("cpu_cap_pct", 80), 80);
  EXPECT_EQ(cfg->Num("ram_cap_gb", 8), 7.5);
  EXPECT_FALSE(cfg->Boolean("start_with_windows", false));
  EXPECT_EQ(cfg->Str("channel", "stable"), "beta");
  EXPECT_EQ(cfg->CacheDir(), "/c");
  EXPECT_EQ(cfg->Str("relay_region", "usc1"), "usc1");
  // The empty host name brings out the "this-pc" default, and the text stored for the CPU cap
  // gives 80 here as it does in the direct read.
  AgentSettings s = GetSettings(*cfg, "", "1.2.3", false);
  EXPECT_EQ(s.cpu_cap_pct, 80);
  EXPECT_EQ(s.device_name, "this-pc");
  EXPECT_TRUE(lines_.lines.empty());  // loading logs nothing
}

TEST_F(SettingsTest, LinkServiceKeysDefaultToTheBuildsDeploymentValues) {
  const Deployment& built = BuildDeployment();
  EXPECT_FALSE(built.api_base_url.empty());
  EXPECT_TRUE(built.link_page_url.ends_with("/link"));
  // No file has been written yet, so all four values come from the build.
  auto none = Open();
  EXPECT_EQ(none->APIBaseURL(), built.api_base_url);
  EXPECT_EQ(none->DeviceLinkFnURL(), built.device_link_fn_url);
  EXPECT_EQ(none->DeviceLinkAnonKey(), built.device_link_anon_key);
  EXPECT_EQ(none->LinkPageURL(), built.link_page_url);

  // An empty text and a value of another type count as unset.
  WriteFile(R"({"api_base_url": "http://127.0.0.1:9", "device_link_fn_url": "", "device_link_anon_key": 5,
                "link_page_url": "https://x/link"})");
  auto cfg = Open();
  EXPECT_EQ(cfg->APIBaseURL(), "http://127.0.0.1:9");
  EXPECT_EQ(cfg->DeviceLinkFnURL(), built.device_link_fn_url);
  EXPECT_EQ(cfg->DeviceLinkAnonKey(), built.device_link_anon_key);
  EXPECT_EQ(cfg->LinkPageURL(), "https://x/link");
  WriteFile(R"({"device_link_fn_url": "https://fn.example/functions/v1", "device_link_anon_key": "k"})");
  cfg = Open();
  EXPECT_EQ(cfg->DeviceLinkFnURL(), "https://fn.example/functions/v1");
  EXPECT_EQ(cfg->DeviceLinkAnonKey(), "k");
}

TEST_F(SettingsTest, GetSettingsInPageOrder) {
  // The fraction in 75.9 is there for the integer field: the page gets 75, cut off rather than
  // rounded to 76. The 8.0 checks that a whole number is printed without a fraction.
  WriteFile(R"({"cpu_cap_pct": 75.9, "ram_cap_gb": 8.0, "servers_dir": "/games"})");
  auto cfg = Open();
  // Comparing the dumped text, not parsed objects, makes the order of the keys part of the check.
  EXPECT_EQ(
      ToJson(GetSettings(*cfg, "desk", "0.1.0", false)).dump(),
      R"({"cpuCapPct":75,"ramCapGb":8,"startWithWindows":false,"channel":"stable","serversDir":"/games",)"
      R"("deviceName":"desk","agentVersion":"0.1.0","relayRegion":"usc1","relayState":"off","relayPingMs":0,)"
      R"("account":null,"hangTimeoutS":90,"backupEveryHours":0,"backupKeepAllHours":24,"backupKeepDailyDays":7,)"
      R"("backupKeepWeeklyWeeks":4,"backupMinFreeGb":2,"restartDailyAt":"","restartMaxDeferMin":60})");
  // Being linked is passed in by the caller, not read from the file, so the same config now yields
  // an account with fixed display texts.
  EXPECT_THAT(ToJson(GetSettings(*cfg, "desk", "0.1.0", true)).dump(),
              HasSubstr(R"("account":{"email":"your Halvorn account","initials":"HV"})"));
}

TEST_F(SettingsTest, WatchSettingsFromTheFile) {
  WriteFile(R"({"hang_timeout_s": 30, "backup_every_h": 0.5, "backup_keep_all_h": "12",
               "backup_keep_daily_d": 2.5, "backup_keep_weekly_w": 8, "backup_min_free_gb": -1,
               "restart_daily_at": "04:30", "restart_max_defer_min": 721})");
  WatchSettings w = ReadWatchSettings(*Open());
  EXPECT_EQ(w.hang_timeout_s, 30);
  EXPECT_EQ(w.backup_every_h, 0.5);
  EXPECT_EQ(w.backup_keep_all_h, 24);   // a text is no number
  EXPECT_EQ(w.backup_keep_daily_d, 7);  // days are whole
  EXPECT_EQ(w.backup_keep_weekly_w, 8);
  EXPECT_EQ(w.backup_min_free_gb, 2);  // out of range
  EXPECT_EQ(w.restart_daily_at, "04:30");
  // 721 is one above the upper bound of 720, so the default stands. An out-of-range value is not
  // clamped to the nearest bound.
  EXPECT_EQ(w.restart_max_defer_min, 60);
  WriteFile(R"({"restart_daily_at": "24:00"})");
  EXPECT_EQ(ReadWatchSettings(*Open()).restart_daily_at, "");
}

TEST(DailyTime, Parse) {
  EXPECT_EQ(ParseDailyTime("00:00"), 0);
  // 4 * 60 + 30 = 270.
  EXPECT_EQ(ParseDailyTime("04:30"), 270);
  EXPECT_EQ(ParseDailyTime("23:59"), 23 * 60 + 59);
  // The texts miss the form in different ways: too short, minute 60, hour 24, wrong separator, a
  // letter for a digit, a leading space and one digit too many.
  for (const char* bad : {"", "4:30", "04:60", "24:00", "04-30", "04:3x", " 04:30", "04:300"}) {
    EXPECT_FALSE(ParseDailyTime(bad)) << bad;
  }
}

TEST_F(SettingsTest, UpdateWatchSettings) {
  struct Row {
    json patch;
    const char* error;  // nullptr: accepted
  };
  // The rows sit on or just past the limits where they can: 0 is accepted as "off" and 86401 is
  // one second over a day. An empty restart time is a valid value that clears the schedule, while
  // "3:15" lacks its leading zero.
  const Row rows[] = {
      {json{{"hangTimeoutS", 0}}, nullptr},
      {json{{"hangTimeoutS", 86401}}, "ui: hangTimeoutS must be 0-86400"},
      {json{{"backupEveryHours", 6}}, nullptr},
      {json{{"backupEveryHours", "6"}}, "ui: backupEveryHours must be 0-8760"},
      {json{{"backupKeepDailyDays", 1.5}}, "ui: backupKeepDailyDays must be a whole number 0-3650"},
      {json{{"backupKeepWeeklyWeeks", 12}}, nullptr},
      {json{{"backupMinFreeGb", 0.5}}, nullptr},
      {json{{"restartDailyAt", "03:15"}}, nullptr},
      {json{{"restartDailyAt", ""}}, nullptr},
      {json{{"restartDailyAt", "3:15"}}, "ui: restartDailyAt must be HH:MM or empty"},
      {json{{"restartMaxDeferMin", -1}}, "ui: restartMaxDeferMin must be 0-720"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.patch.dump());
    // Rewritten for each row, so that no row sees the key stored by the one before it.
    WriteFile(R"({"gateway_addr": "gw.example:443"})");
    auto cfg = Open();
    Error e = UpdateSettings(*cfg, row.patch, lines_.Logger());
    if (row.error != nullptr) {
      EXPECT_EQ(e.message(), row.error);
      // The text is compared exactly. A rewrite, even with the same content, would have spread the
      // object over several lines, so equality shows that the file was not written.
      EXPECT_EQ(FileText(), R"({"gateway_addr": "gw.example:443"})");
      continue;
    }
    ASSERT_FALSE(e) << e.message();
    const json file = json::parse(FileText());
    EXPECT_EQ(file["gateway_addr"], "gw.example:443");
    // The foreign key and the one translated key: the page's name must not be stored beside the
    // file's name.
    EXPECT_EQ(file.size(), 2u);
  }
  // The last row was rejected, so the file again holds just gateway_addr when this config loads
  // it.
  auto cfg = Open();
  ASSERT_FALSE(
      UpdateSettings(*cfg, json{{"backupEveryHours", 6}, {"restartDailyAt", "03:15"}}, lines_.Logger()));
  AgentSettings s = GetSettings(*cfg, "desk", "0.1.0", false);
  EXPECT_EQ(s.watch.backup_every_h, 6);
  EXPECT_EQ(s.watch.restart_daily_at, "03:15");
}

TEST_F(SettingsTest, UpdateKeepsOtherKeysInAscendingOrder) {
  // The keys are out of order and 2.50 has a trailing zero, so the expected text below shows that
  // the rewrite sorts the keys and prints numbers anew, nested values included.
  WriteFile(R"({"gateway_addr": "gw.example:443", "zeta": {"b": [1, 2.50]}, "api_base_url": "https://a"})");
  auto cfg = Open();
  ASSERT_FALSE(UpdateSettings(*cfg, json{{"startWithWindows", true}, {"ramCapGb", 8.0}}, lines_.Logger()));
  EXPECT_EQ(FileText(),
            "{\n"
            "  \"api_base_url\": \"https://a\",\n"
            "  \"gateway_addr\": \"gw.example:443\",\n"
            "  \"ram_cap_gb\": 8,\n"
            "  \"start_with_windows\": true,\n"
            "  \"zeta\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2.5\n"
            "    ]\n"
            "  }\n"
            "}");
#if !defined(_WIN32)
  // Python here is a Linux program, which a Windows program cannot start.
  auto py = testing::Run({"/usr/bin/python3", "-c",
                          "import json,sys; d=json.load(open(sys.argv[1])); print(list(d))", path_.string()});
  // A Python dict keeps the order in which the parser met the keys, so the printed list is their
  // order in the file as an independent reader sees it.
  EXPECT_EQ(py.out, "['api_base_url', 'gateway_addr', 'ram_cap_gb', 'start_with_windows', 'zeta']\n")
      << py.err;
#endif
  ASSERT_EQ(lines_.lines.size(), 1u);
  // The count is of the accepted members of the patch, not of the five keys now in the file.
  EXPECT_THAT(lines_.lines[0], HasSubstr("level=INFO msg=\"settings updated\" keys=2"));
  EXPECT_TRUE(cfg->Boolean("start_with_windows", false));  // the map has it at once
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
#endif
}

TEST_F(SettingsTest, UpdateChecksEveryKey) {
  struct Case {
    json patch;
    std::string err;  // "" = accepted
    std::string key;  // the file key written
    json stored;
  } cases[] = {
      {{{"channel", "stable"}}, "", "channel", "stable"},
      {{{"channel", "beta"}}, "", "channel", "beta"},
      {{{"channel", "canary"}}, "ui: channel must be stable or beta", "", nullptr},
      {{{"channel", 1}}, "ui: channel must be stable or beta", "", nullptr},
      {{{"ramCapGb", 0}}, "ui: ramCapGb must be > 0", "", nullptr},
      {{{"ramCapGb", -2}}, "ui: ramCapGb must be > 0", "", nullptr},
      {{{"ramCapGb", "4"}}, "ui: ramCapGb must be > 0", "", nullptr},
      {{{"ramCapGb", 0.5}}, "", "ram_cap_gb", 0.5},
      {{{"cpuCapPct", 0}}, "", "cpu_cap_pct", 0},
      {{{"cpuCapPct", 100}}, "", "cpu_cap_pct", 100},
      {{{"cpuCapPct", 100.5}}, "ui: cpuCapPct must be 0-100", "", nullptr},
      {{{"cpuCapPct", -1}}, "ui: cpuCapPct must be 0-100", "", nullptr},
      {{{"serversDir", ""}}, "ui: serversDir must not be empty", "", nullptr},
      {{{"serversDir", 5}}, "ui: serversDir must not be empty", "", nullptr},
      {{{"serversDir", "/g"}}, "", "servers_dir", "/g"},
      {{{"startWithWindows", "true"}}, "ui: startWithWindows must be a boolean", "", nullptr},
      {{{"startWithWindows", false}}, "", "start_with_windows", false},
      // One bad member stops the good one with it.
      {{{"channel", "beta"}, {"cpuCapPct", 101}}, "ui: cpuCapPct must be 0-100", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    // Starting without the directory makes the file's existence proof of a write, and gives an
    // accepted row a file with its single key.
    fs::remove_all(path_.parent_path());
    lines_.lines.clear();
    auto cfg = Open();
    Error e = UpdateSettings(*cfg, c.patch, lines_.Logger());
    if (!c.err.empty()) {
      EXPECT_EQ(e.message(), c.err);
      EXPECT_FALSE(fs::exists(path_));
      // The checks come before Set, so a rejected patch leaves the map in memory unchanged too. In
      // the last row the valid channel must not get through either.
      EXPECT_TRUE(cfg->Raw().empty());
      EXPECT_TRUE(lines_.lines.empty());
      continue;
    }
    ASSERT_FALSE(e) << e.message();
    json file = json::parse(FileText());
    // The extra parentheses keep the comma inside the braces from being taken as a separator of
    // macro arguments.
    EXPECT_EQ(file, (json{{c.key, c.stored}}));
  }
}

TEST_F(SettingsTest, IgnoredKeysWriteAndLogNothing) {
  auto cfg = Open();
  EXPECT_FALSE(UpdateSettings(*cfg, json{{"deviceName", "x"}}, lines_.Logger()));
  EXPECT_FALSE(UpdateSettings(*cfg, json::object(), lines_.Logger()));
  // With no accepted member left, the call succeeds without reaching a write, so not even an empty
  // object is created on disk.
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(lines_.lines.empty());
}

TEST_F(SettingsTest, MissingFileIsCreatedWithOnlyTheChangedKeys) {
  auto cfg = Open();
  // Reading with a fallback must not store the fallback: ram_cap_gb is absent from the file
  // checked below.
  EXPECT_EQ(cfg->Num("ram_cap_gb", 8), 8);
  ASSERT_FALSE(cfg->Set(json{{"relay_region", "euw1"}}));
  EXPECT_EQ(FileText(), "{\n  \"relay_region\": \"euw1\"\n}");
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(path_.parent_path()).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
#endif
}

TEST_F(SettingsTest, FileThatDidNotParseIsMovedAsideBeforeTheFirstWrite) {
  // The doubled comma makes the text invalid JSON, though a person could still recover the address
  // from it.
  const std::string broken = "{\"gateway_addr\": \"gw.example:443\",,}";
  WriteFile(broken);
  auto cfg = Open();
  EXPECT_TRUE(cfg->Raw().empty());  // all defaults
  EXPECT_EQ(cfg->Num("cpu_cap_pct", 80), 80);
  EXPECT_TRUE(fs::exists(path_));  // untouched until a write
  ASSERT_FALSE(UpdateSettings(*cfg, json{{"channel", "beta"}}, lines_.Logger()));
  EXPECT_EQ(FileText(), "{\n  \"channel\": \"beta\"\n}");
  fs::path aside = path_.parent_path() / "config.json.bad-20261216T092031Z";
  EXPECT_EQ(ReadFile(aside).value_or(""), broken);
  // The warning from the config and the "settings updated" line from UpdateSettings, in that
  // order, as both loggers feed the same collector.
  ASSERT_EQ(lines_.lines.size(), 2u);
  EXPECT_THAT(lines_.lines[0], HasSubstr("level=WARN msg=\"ui: config file did not parse, moved aside\""));
  EXPECT_THAT(lines_.lines[0], HasSubstr("moved_to=" + aside.string()));
  // Once aside, later writes replace the new file as usual.
  ASSERT_FALSE(UpdateSettings(*cfg, json{{"channel", "stable"}}, lines_.Logger()));
  // One more "settings updated" and no second warning, since the move happens once per loaded
  // config.
  EXPECT_EQ(lines_.lines.size(), 3u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path_.parent_path())) ++entries;
  // The current file and the one moved aside, so neither a second copy nor a temporary file
  // remains.
  EXPECT_EQ(entries, 2);

  // A JSON text that is not an object is kept the same way.
  fs::remove_all(path_.parent_path());
  WriteFile("[1, 2]");
  auto list = Open();
  // Set is called directly here, which shows that moving the file aside belongs to Set and does
  // not depend on UpdateSettings. The directory was emptied first because the fixed clock gives
  // the same name again.
  ASSERT_FALSE(list->Set(json{{"a", 1}}));
  EXPECT_EQ(ReadFile(aside).value_or(""), "[1, 2]");
}

#if !defined(_WIN32)
// Users, modes and the I/O error of reading a directory are POSIX's.

// Runs `load` as an ordinary user would: as root, with the effective user id
// of "nobody" (65534) while it runs, so that file permissions apply.
template <class F>
auto AsOrdinaryUser(F load) {
  // Changes just the effective id, which lets a root process switch back afterwards. A failed
  // switch aborts, since going on under the wrong user would falsify this test and those after it.
  // The callable must return a value.
  const uid_t was = ::geteuid();
  if (was == 0 && ::seteuid(65534) != 0) std::abort();
  auto result = load();
  if (was == 0 && ::seteuid(0) != 0) std::abort();
  return result;
}

// A file that is there but cannot be read is not taken for a missing one:
// the first change moves it aside instead of replacing it with only the
// changed keys, and says why.
TEST_F(SettingsTest, FileThatCannotBeReadIsMovedAsideBeforeTheFirstWrite) {
  const std::string kept = R"({"gateway_addr": "gw.example:443", "servers_dir": "/srv/games"})";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string read_error;  // how the read failed, as logged
  };
  const Case cases[] = {
      // A file of another user (written by the agent of the system service,
      // say), which this user may not read.
      {"kept from this user",
       [&] {
         WriteFile(kept);
         // Root reads whatever the mode; AsOrdinaryUser makes it nobody.
         fs::permissions(path_, static_cast<fs::perms>(::geteuid() == 0 ? 0600 : 0));
         // Opens the directories above the file to other users, so that the refusal comes from the
         // file's own mode and not from a directory on the way.
         fs::permissions(dir_.Path(), static_cast<fs::perms>(0755));
         fs::permissions(path_.parent_path(), static_cast<fs::perms>(0755));
       },
       "open " + path_.string() + ": Permission denied"},
      // A directory in its place: the read fails as a file held open by
      // another program does.
      {"a directory in its place",
       [&] {
         fs::create_directories(path_);
         // A file inside the directory shows later that the directory was moved with its content,
         // not emptied or recreated.
         hv::testing::PutFile(path_ / "keep", kept);
       },
       "read " + path_.string() + ": I/O error"},
  };
  const fs::path aside = path_.parent_path() / "config.json.bad-20261216T092031Z";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_.parent_path());
    lines_.lines.clear();
    c.make();
    // Only the loading needs the lesser rights, because the constructor does the one read and
    // keeps its error for the later warning.
    auto cfg = AsOrdinaryUser([&] { return Open(); });
    EXPECT_TRUE(cfg->Raw().empty());  // all defaults
    EXPECT_TRUE(lines_.lines.empty());
    // Runs with the process's normal rights. Moving the file works although it may be unreadable,
    // since a POSIX rename needs write permission on the directory, not on the file.
    ASSERT_FALSE(UpdateSettings(*cfg, json{{"channel", "beta"}}, lines_.Logger()));
    EXPECT_EQ(FileText(), "{\n  \"channel\": \"beta\"\n}");
    // In the second case the name holds a directory, so the content to compare is in the file
    // within it.
    EXPECT_EQ(ReadFile(fs::is_directory(aside) ? aside / "keep" : aside).value_or("<missing>"), kept);
    ASSERT_EQ(lines_.lines.size(), 2u);
    EXPECT_THAT(lines_.lines[0],
                HasSubstr("level=WARN msg=\"ui: config file could not be read, moved aside\" path=" +
                          path_.string() + " moved_to=" + aside.string() + " err=\"" + c.read_error + "\""));
    EXPECT_THAT(lines_.lines[1], HasSubstr("msg=\"settings updated\""));
    // Once aside, later writes replace the new file as usual.
    ASSERT_FALSE(UpdateSettings(*cfg, json{{"channel", "stable"}}, lines_.Logger()));
    EXPECT_EQ(lines_.lines.size(), 3u);
    EXPECT_EQ(FileText(), "{\n  \"channel\": \"stable\"\n}");
  }
}

#endif

TEST_F(SettingsTest, WriteFailuresNameTheStep) {
  // A regular file where a directory is needed makes creating "file/sub" fail for any user, root
  // included, which removing permissions would not.
  std::ofstream(dir_ / "file") << "x";
  UiConfig no_dir(dir_ / "file" / "sub" / "config.json");
  EXPECT_THAT(no_dir.Set(json{{"a", 1}}).message(), StartsWith("ui: create config dir: "));
  EXPECT_EQ(no_dir.Num("a", 0), 1);  // the map keeps the value

  // A directory that takes the file's place after the load.
  auto blocked = Open();
  // The config was loaded while the file was missing, so it has nothing to move aside and goes on
  // to replace the path. A file cannot replace a non-empty directory, so the final step is the one
  // that fails.
  fs::create_directories(path_ / "child");
  EXPECT_THAT(blocked->Set(json{{"a", 1}}).message(), StartsWith("ui: commit config: "));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path_.parent_path())) ++entries;
  // The one entry is the directory standing at config.json.
  EXPECT_EQ(entries, 1);  // no temporary left
}

TEST_F(SettingsTest, ConcurrentWritersLeaveAWholeFile) {
  auto cfg = Open();
  {
    // The inner scope ends before the file is read: destroying the jthread objects joins them, so
    // all writes are done by then.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value, since the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // Each thread writes its own key, from 0 up to 9. A write that left out another thread's
          // change could lose a key or bring back an older number, so the final file must hold
          // eight keys, all at 9. The read beside it adds a concurrent reader.
          EXPECT_FALSE(cfg->Set(json{{"k" + std::to_string(t), i}}));
          (void)cfg->Num("k0", 0);
        }
      });
    }
  }
  json file = json::parse(FileText());
  EXPECT_EQ(file.size(), 8u);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(file["k" + std::to_string(t)], 9);
}

}  // namespace
}  // namespace hv::settings
