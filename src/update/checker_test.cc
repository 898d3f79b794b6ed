// The checker against a real HTTPS publisher on loopback (a test
// certificate authority trusted through SSL_CERT_FILE), serving a manifest
// and packages.
#include "update/checker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/format.h"
#include "core/strings.h"
#include "net/url.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace hv::update {
namespace {

namespace fs = std::filesystem;
using testing::FileText;
using testing::PutFile;

// The tests need no installable archive: the manifest vouches for a package by its length and
// SHA-256, and this text is 46 + 5000 = 5046 bytes long.
const std::string kPackage =
    std::string("!<arch>\ndebian-binary   hv-agent test package\n") + std::string(5000, 'p');

// Yields lowercase hex, the form a manifest digest must have; Refusals shows the upper-case form
// being turned down.
std::string Sha(const std::string& bytes) { return DigestHex(DigestAlgo::kSha256, bytes); }

// A loopback publisher: the manifest, packages by name, redirects, and a
// record of every request with its User-Agent.
class Publisher {
 public:
  // Routes go in before either server starts. The handlers capture this, so a Publisher must stay
  // at one address while its servers run.
  explicit Publisher(const testing::TestCA& ca) : tls_(ca) {
    Routes(tls_.Server());
    Routes(plain_.Server());
    tls_.Server().Get("/redirect-https/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      // The hop and its target are counted separately, so a followed redirect shows one request
      // under each path.
      res.set_redirect(tls_.Url("/pkg/" + req.matches[1].str()), 302);
    });
    tls_.Server().Get("/redirect-http/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      // Sends an https client to the plain server. That server records into the same counters, so
      // following this redirect would show up in Requests("/pkg/...").
      res.set_redirect(plain_.Url("/pkg/" + req.matches[1].str()), 302);
    });
    // A body of the length the query asks for, streamed.
    tls_.Server().Get("/sized.deb", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      // Throws if n is missing or not a number, so a URL for this route must carry it, as in
      // /sized.deb?n=204800.
      const size_t n = std::stoul(req.get_param_value("n"));
      // The provider is called again until n bytes are out. For n = 204801 that is twelve chunks
      // of 16384 bytes and a last one of 8193.
      res.set_content_provider(n, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Built once and then only read, so concurrent requests can share
                                 // it.
                                 static const std::string kZeros(16 * 1024, '\0');
                                 (void)offset;
                                 // The smaller of the two lengths keeps the last chunk from
                                 // running past the announced body length.
                                 return sink.write(kZeros.data(), std::min(length, kZeros.size()));
                               });
    });
    tls_.Start();
    plain_.Start();
  }

  // Leaving out status sets it back to 200, so a 404 or 304 from one Refusals row doesn't leak
  // into the next row that publishes a manifest.
  void SetManifest(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(body);
    manifest_status_ = status;
  }
  void SetPackage(const std::string& name, std::string bytes) {
    std::lock_guard lock(mu_);
    packages_[name] = std::move(bytes);
  }
  // Counts grow for the life of the Publisher, so a test that makes several checks compares before
  // and after. Asking for an unknown path inserts a zero, which leaves TotalRequests unchanged.
  int Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return requests_[path];
  }
  int TotalRequests() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [path, count] : requests_) n += count;
    return n;
  }
  // Returns a copy made under the lock, so the caller can loop over it while server threads go on
  // recording.
  std::vector<std::string> UserAgents() {
    std::lock_guard lock(mu_);
    return user_agents_;
  }
  std::string Url(const std::string& path) const { return tls_.Url(path); }
  std::string PlainUrl(const std::string& path) const { return plain_.Url(path); }

 private:
  // A template because the two wrappers may hand out different server types. Both get the same
  // handlers and so share one manifest, one package map and one set of counters.
  template <class Server>
  void Routes(Server& s) {
    s.Get("/manifest.json", [this](const httplib::Request& req, httplib::Response& res) {
      // Record locks mu_ itself and the mutex is not recursive, so it has to run before the lock
      // below is taken.
      Record(req);
      std::lock_guard lock(mu_);
      res.status = manifest_status_;
      // A 304 response carries no body in HTTP, so none is set.
      if (manifest_status_ != 304) res.set_content(manifest_, "application/json");
    });
    s.Get("/pkg/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::lock_guard lock(mu_);
      // The captured part of the path is the key, so /pkg/hv.deb looks up "hv.deb" as given to
      // SetPackage.
      auto it = packages_.find(req.matches[1].str());
      if (it == packages_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.set_content(it->second, "application/vnd.debian.binary-package");
    });
  }
  // Must be called without mu_ held. Handlers call it first, so requests that end in a 404 or a
  // redirect are counted too.
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    ++requests_[req.path];
    user_agents_.push_back(req.get_header_value("User-Agent"));
  }

  // Guards the fields from here down to user_agents_: server threads read and write them while the
  // test thread changes the manifest and reads the counts.
  std::mutex mu_;
  std::string manifest_;
  int manifest_status_ = 200;
  std::map<std::string, std::string> packages_;
  std::map<std::string, int> requests_;
  std::vector<std::string> user_agents_;
  // The servers are declared after the state their handlers use, so they are destroyed before it.
  testing::TlsLoopbackServer tls_;
  testing::LoopbackServer plain_;
};

// Takes sha256 and size from `bytes`, whatever the URL really serves. Tests get a bad or
// incomplete release by overwriting or erasing single keys of the result.
nlohmann::json ReleaseDoc(const std::string& version, const std::string& url, const std::string& bytes,
                          int rollout = 100) {
  return {{"version", version},
          {"sha256", Sha(bytes)},
          {"url", url},
          {"size", bytes.size()},
          {"rollout_pct", rollout},
          {"notes_url", "https://example.com/notes/" + version}};
}

// `channels` maps channel names to release objects. A brace list made up of pairs that start with
// a string, such as {{"stable", doc}}, becomes a JSON object rather than an array.
std::string ManifestOf(const nlohmann::json& channels) {
  return nlohmann::json{{"schema_version", 1}, {"channels", channels}}.dump();
}

// The first device id whose bucket is `bucket`.
std::string IdInBucket(int bucket) {
  // Ends only for buckets 0 to 99, the range of Bucket(). Digests spread ids about evenly, so a
  // hit takes around a hundred tries, and each run finds the same id.
  for (int i = 0;; ++i) {
    std::string id = "device-" + std::to_string(i);
    if (Bucket(id) == bucket) return id;
  }
}

// The certificate authority is shared by the whole suite, while each test gets its own publisher,
// directory, announcements and log lines. The checker's callbacks write into the fixture, so a
// Checker must not outlive it.
class CheckerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first because the authority is built on its path, and trust is set
    // before a test creates its Checker.
    ca_dir = new testing::TempDir();
    ca = new testing::TestCA(ca_dir->Path());
    ca->TrustForProcess();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the authority goes before the directory it was given.
    delete ca;
    delete ca_dir;
    ca = nullptr;
    ca_dir = nullptr;
  }

  void SetUp() override {
    pub_ = std::make_unique<Publisher>(*ca);
    pub_->SetPackage("hv.deb", kPackage);
    // Only names the directory. Creating it with the right mode is left to the checker, which the
    // first test verifies.
    dir_ = tmp_.Path() / "Halvorn" / "updates";
  }

  // Builds a fresh configuration on each call, so a test can alter one field without touching the
  // next checker. The callbacks lock mu_, so a test must not hold it while calling CheckNow.
  CheckerConfig Config() {
    CheckerConfig c;
    c.manifest_url = pub_->Url("/manifest.json");
    c.running_version = "1.0.0";
    c.device_id = [] { return std::string("abc"); };  // bucket 65
    c.download_dir = dir_;
    c.on_available = [this](const Available& a) {
      std::lock_guard lock(mu_);
      announced_.push_back(a);
    };
    // Collects lines down to debug level, since the reasons for skipped checks and failed
    // downloads are logged there.
    c.logger = log::Logger(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        log::Level::kDebug);
    return c;
  }

  void Publish(const nlohmann::json& channels) { pub_->SetManifest(ManifestOf(channels)); }

  std::vector<Available> Announced() {
    std::lock_guard lock(mu_);
    return announced_;
  }
  // The last log line with message `msg`, or "".
  std::string LastLine(const std::string& msg) {
    std::lock_guard lock(mu_);
    const std::string key = "msg=" + Quote(msg);
    // Searches from the newest line back. The key has to be followed by a space or end the line,
    // so a match can't stop inside a longer value.
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->find(key + " ") != std::string::npos || it->ends_with(key)) return *it;
    }
    return "";
  }
  int CountLines(const std::string& msg) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find("msg=" + Quote(msg)) != std::string::npos;
    }));
  }
  // Names in the download directory.
  std::vector<std::string> DirNames() {
    std::vector<std::string> names;
    // With an error code, a directory that doesn't exist gives an empty list instead of an
    // exception. A check refused before creating it thus counts as having left nothing behind.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before tests compare them.
    std::sort(names.begin(), names.end());
    return names;
  }

  static testing::TempDir* ca_dir;
  static testing::TestCA* ca;
  testing::TempDir tmp_;
  std::unique_ptr<Publisher> pub_;
  fs::path dir_;
  // Guards announced_ and lines_, which the checker's callbacks fill and the helpers above read.
  std::mutex mu_;
  std::vector<Available> announced_;
  std::vector<std::string> lines_;
};

testing::TempDir* CheckerTest::ca_dir = nullptr;
testing::TestCA* CheckerTest::ca = nullptr;

// Runs three checks on one checker, because it is the checker's memory of the announced version
// that keeps the second check quiet.
TEST_F(CheckerTest, DownloadsVerifiesAndAnnouncesOncePerVersion) {
  Publish({{"stable", ReleaseDoc("1.1.0", pub_->Url("/pkg/hv.deb"), kPackage)}});
  Checker checker(Config());

  // True means a verified package is on offer, not that something was downloaded: the second check
  // below also returns true.
  ASSERT_TRUE(checker.CheckNow(Context()));
  const fs::path want = dir_ / "hv-agent-1.1.0.deb";
  ASSERT_EQ(Announced().size(), 1u);
  const Available a = Announced()[0];
  EXPECT_EQ(a.version, "1.1.0");
  EXPECT_EQ(a.notes_url, "https://example.com/notes/1.1.0");
  EXPECT_FALSE(a.forced);
  EXPECT_EQ(a.reason, Reason::kRollout);
  EXPECT_EQ(a.package_path, want);
  EXPECT_EQ(a.sha256, Sha(kPackage));
  EXPECT_EQ(FileText(want), kPackage);
  EXPECT_EQ(DirNames(), std::vector<std::string>{"hv-agent-1.1.0.deb"});  // no partial file left
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits, so the mode has to be 0700 with nothing
  // added.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(checker.Latest().has_value());
  EXPECT_EQ(checker.Latest()->version, "1.1.0");
  EXPECT_EQ(pub_->Requests("/manifest.json"), 1);
  EXPECT_EQ(pub_->Requests("/pkg/hv.deb"), 1);
  // The version after the slash is running_version, not the offered one, and it goes out with the
  // manifest and the package request alike.
  for (const std::string& ua : pub_->UserAgents()) EXPECT_EQ(ua, "hv-agent/1.0.0");
  const std::string line = LastLine("update available (verified)");
  EXPECT_NE(line.find("level=INFO"), std::string::npos) << line;
  // Matched as one piece, so the order of these attributes is checked along with their values.
  EXPECT_NE(line.find("version=1.1.0 forced=false reason=rollout deb=" + want.string()), std::string::npos)
      << line;

  // A second check finds the verified file: nothing is downloaded, nothing
  // announced again.
  ASSERT_TRUE(checker.CheckNow(Context()));
  EXPECT_EQ(pub_->Requests("/manifest.json"), 2);
  EXPECT_EQ(pub_->Requests("/pkg/hv.deb"), 1);
  EXPECT_EQ(Announced().size(), 1u);
  // The log line is written on each successful check, the callback runs once per version: two
  // lines against one announcement.
  EXPECT_EQ(CountLines("update available (verified)"), 2);

  // A newer version is announced and replaces the offer.
  const std::string newer = kPackage + "v2";
  // The new package has its own bytes and digest, so the 1.1.0 file still on disk can't pass for
  // it.
  pub_->SetPackage("hv2.deb", newer);
  Publish({{"stable", ReleaseDoc("1.2.0", pub_->Url("/pkg/hv2.deb"), newer)}});
  ASSERT_TRUE(checker.CheckNow(Context()));
  ASSERT_EQ(Announced().size(), 2u);
  EXPECT_EQ(Announced()[1].version, "1.2.0");
  EXPECT_EQ(checker.Latest()->version, "1.2.0");
  EXPECT_EQ(FileText(dir_ / "hv-agent-1.2.0.deb"), newer);
}

TEST_F(CheckerTest, RolloutBuckets) {
  // The example: rollout 50 takes bucket 49 and leaves bucket 50; then
  // device "abc" (bucket 65) across a table of percentages.
  struct Case {
    std::string device;
    int pct;
    bool update;
    // The word from ReasonWord. Updating rows compare it with the offer, the others look for it in
    // the log.
    std::string reason;
  };
  // A percentage p takes the buckets 0 to p - 1. Bucket 65 therefore stays out at 65, since 65 <
  // 65 is false, and gets in at 66; at 100 even bucket 99, the highest, is in. Zero has a reason
  // of its own.
  std::vector<Case> cases = {
      {IdInBucket(49), 50, true, "rollout"},
      {IdInBucket(50), 50, false, "not_in_bucket"},
      {"abc", 0, false, "rollout_halted"},
      {"abc", 1, false, "not_in_bucket"},
      {"abc", 65, false, "not_in_bucket"},
      {"abc", 66, true, "rollout"},
      {"abc", 100, true, "rollout"},
      {IdInBucket(0), 1, true, "rollout"},
      {IdInBucket(99), 99, false, "not_in_bucket"},
      {IdInBucket(99), 100, true, "rollout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device + " at " + std::to_string(c.pct));
    Publish({{"stable", ReleaseDoc("1.1.0", pub_->Url("/pkg/hv.deb"), kPackage, c.pct)}});
    CheckerConfig cfg = Config();
    // The id is captured by value, so the function doesn't depend on the table row.
    cfg.device_id = [id = c.device] { return id; };
    // Each row needs a new checker, or the offer of an earlier row could still be in Latest() when
    // no update is expected.
    Checker checker(std::move(cfg));
    EXPECT_EQ(checker.CheckNow(Context()), c.update);
    EXPECT_EQ(checker.Latest().has_value(), c.update);
    if (!c.update) {
      // The version in this line is the running one, 1.0.0, not the 1.1.0 on offer.
      EXPECT_NE(LastLine("update check: no update").find("reason=" + c.reason + " version=1.0.0"),
                std::string::npos)
          << LastLine("update check: no update");
    } else {
      EXPECT_EQ(ReasonWord(checker.Latest()->reason), c.reason);
    }
  }
}

TEST_F(CheckerTest, ForcedVersions) {
  {
    SCOPED_TRACE("blocked: a rollback to an older version, with the rollout halted");
    // The offered 1.0.0 is older than the running 1.0.1, which alone would mean up to date. The
    // block list is looked at first, so the device goes back, and the rollout of 0 is not
    // consulted.
    nlohmann::json r = ReleaseDoc("1.0.0", pub_->Url("/pkg/hv.deb"), kPackage, 0);
    // The brace list with a single string makes a JSON array of one element.
    r["blocked_versions"] = {"1.0.1"};
    Publish({{"stable", r}});
    CheckerConfig cfg = Config();
    cfg.running_version = "1.0.1";
    Checker checker(std::move(cfg));
    ASSERT_TRUE(checker.CheckNow(Context()));
    EXPECT_TRUE(checker.Latest()->forced);
    EXPECT_EQ(checker.Latest()->reason, Reason::kBlocked);
    EXPECT_EQ(checker.Latest()->package_path, dir_ / "hv-agent-1.0.0.deb");
  }
  {
    SCOPED_TRACE("below min_version, with the rollout halted");
    nlohmann::json r = ReleaseDoc("1.1.0", pub_->Url("/pkg/hv.deb"), kPackage, 0);
    // Running 1.0.0 is below the minimum 1.0.5, which is below the offered 1.1.0. The minimum is
    // tested before the rollout, so 0 percent doesn't hold the update back.
    r["min_version"] = "1.0.5";
    Publish({{"stable", r}});
    Checker checker(Config());
    ASSERT_TRUE(checker.CheckNow(Context()));
    EXPECT_TRUE(checker.Latest()->forced);
    EXPECT_EQ(checker.Latest()->reason, Reason::kForcedMin);
    ASSERT_FALSE(Announced().empty());
    // Looks at the last entry because the rollback above was announced into the same list.
    EXPECT_TRUE(Announced().back().forced);
  }
}

TEST_F(CheckerTest, Channels) {
  const std::string beta = kPackage + "beta";
  pub_->SetPackage("beta.deb", beta);
  Publish({{"stable", ReleaseDoc("1.1.0", pub_->Url("/pkg/hv.deb"), kPackage)},
           {"beta", ReleaseDoc("v1.2.0-beta.1+build.9", pub_->Url("/pkg/beta.deb"), beta)}});
  {
    CheckerConfig cfg = Config();
    cfg.channel = "beta";
    Checker checker(std::move(cfg));
    ASSERT_TRUE(checker.CheckNow(Context()));
    // The offer keeps the version as the manifest spells it, with the leading v and the build
    // part, neither of which appears in the file name below.
    EXPECT_EQ(checker.Latest()->version, "v1.2.0-beta.1+build.9");
    // The file name comes from the parsed version.
    EXPECT_EQ(checker.Latest()->package_path, dir_ / "hv-agent-1.2.0-beta.1.deb");
    EXPECT_EQ(FileText(dir_ / "hv-agent-1.2.0-beta.1.deb"), beta);
  }
  {
    Checker checker(Config());  // the default channel
    EXPECT_EQ(checker.config().channel, "stable");
    ASSERT_TRUE(checker.CheckNow(Context()));
    EXPECT_EQ(checker.Latest()->version, "1.1.0");
  }
  {
    CheckerConfig cfg = Config();
    cfg.channel = "canary";  // not in the manifest
    Checker checker(std::move(cfg));
    // The two checks above have already made requests, so only the difference tells what this one
    // asked for.
    const int before = pub_->TotalRequests();
    EXPECT_FALSE(checker.CheckNow(Context()));
    EXPECT_EQ(pub_->TotalRequests(), before + 1);  // the manifest only
    EXPECT_NE(LastLine("update check: no update").find("reason=no_channel"), std::string::npos);
  }
}

// Each row breaks one thing and states the log line, the error text and the number of package
// requests that must follow. The loop then checks that no row leaves an offer, an announcement or
// a file.
TEST_F(CheckerTest, Refusals) {
  const std::string url = pub_->Url("/pkg/hv.deb");
  // Well formed but for other bytes, so it passes the manifest checks and fails only against the
  // downloaded package.
  const std::string other = Sha("something else");
  // Right length and valid hex digits, so letter case is the one thing wrong with it.
  const std::string upper(64, 'A');
  struct Case {
    std::string name;
    // Runs after Config() and before the Checker is built, so it can change the configuration as
    // well as what is published.
    std::function<void(CheckerConfig&)> setup;
    std::string msg;  // the debug line
    std::string err;  // its err attribute (a prefix of it when it ends in "...")
    // Counts /pkg/hv.deb alone. The 404 row has 0 because it asks for /pkg/absent.deb instead.
    int package_requests;
  };
  const std::vector<Case> cases = {
      {"size mismatch",
       [&](CheckerConfig&) {
         nlohmann::json r = ReleaseDoc("1.1.0", url, kPackage);
         // One byte too many, so the error reads "got 5046, manifest says 5047".
         r["size"] = kPackage.size() + 1;
         Publish({{"stable", r}});
       },
       "update download failed",
       "update: deb size mismatch: got " + std::to_string(kPackage.size()) + ", manifest says " +
           std::to_string(kPackage.size() + 1),
       1},
      {"digest mismatch",
       [&](CheckerConfig&) {
         nlohmann::json r = ReleaseDoc("1.1.0", url, kPackage);
         r["sha256"] = other;
         Publish({{"stable", r}});
       },
       "update download failed", "update: deb sha256 mismatch: got " + Sha(kPackage) + ", manifest " + other,
       1},
      {"package status 404",
       [&](CheckerConfig&) {
         Publish({{"stable", ReleaseDoc("1.1.0", pub_->Url("/pkg/absent.deb"), kPackage)}});
       },
       "update download failed", "update: download deb: status 404", 0},
      {"redirect to http",
       [&](CheckerConfig&) {
         // Zero package requests show that the redirect is refused before the plain server is
         // contacted, not after a download.
         Publish({{"stable", ReleaseDoc("1.1.0", pub_->Url("/redirect-http/hv.deb"), kPackage)}});
       },
       "update download failed",
       "update: download deb: Get " + Quote(pub_->PlainUrl("/pkg/hv.deb")) +
           ": redirect to a non-https URL refused",
       0},
      {"upper-case digest in the manifest",
       [&](CheckerConfig&) {
         nlohmann::json r = ReleaseDoc("1.1.0", url, kPackage);
         // Turned down while the manifest is read, so the check is skipped as a whole and no
         // download starts.
         r["sha256"] = upper;
         Publish({{"stable", r}});
       },
       "update check skipped",
       "update: channel stable: sha256: want 64 lowercase hex chars, got " + Quote(upper), 0},
      {"manifest status 404", [&](CheckerConfig&) { pub_->SetManifest("gone", 404); }, "update check skipped",
       "update: fetch manifest: status 404", 0},
      {"manifest status 304", [&](CheckerConfig&) { pub_->SetManifest("", 304); }, "update check skipped",
       "update: fetch manifest: status 304", 0},
      {"manifest one byte over the cap",
       [&](CheckerConfig&) {
         std::string doc = ManifestOf({{"stable", ReleaseDoc("1.1.0", url, kPackage)}});
         // Blanks after a JSON document are still valid JSON, so the length is the only ground for
         // refusal.
         doc.resize(kManifestCap + 1, ' ');
         pub_->SetManifest(doc);
       },
       "update check skipped", "update: manifest exceeds 1048576 bytes", 0},
      {"manifest not JSON", [&](CheckerConfig&) { pub_->SetManifest("<html>"); }, "update check skipped",
       "update: bad manifest JSON: ...", 0},
      {"manifest over plain http to a remote host",
       [&](CheckerConfig& c) { c.manifest_url = "http://updates.example.com/manifest.json"; },
       "update check skipped",
       "update: manifest request: want absolute https URL, got \"http://updates.example.com/manifest.json\"",
       0},
      {"no device id",
       [&](CheckerConfig& c) {
         // A good release is published, so the empty device id is all that stops the check. The
         // empty err in this row means that no error text is compared.
         Publish({{"stable", ReleaseDoc("1.1.0", url, kPackage)}});
         c.device_id = [] { return std::string(); };
       },
       "update check skipped: no device id yet", "", 0},
      {"malformed running version",
       [&](CheckerConfig& c) {
         Publish({{"stable", ReleaseDoc("1.1.0", url, kPackage)}});
         // Fails in ShouldUpdate, after the manifest was fetched and accepted, hence a message
         // different from the skipped checks.
         c.running_version = "dev";
       },
       "update decision failed", R"(update: running version: invalid semver "dev" (want MAJOR.MINOR.PATCH))",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Old lines are dropped so that LastLine can't return one from an earlier row with the same
      // message. The inner block gives up the lock before CheckNow, whose logger needs it.
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    CheckerConfig cfg = Config();
    c.setup(cfg);
    Checker checker(std::move(cfg));
    // Taken per row because the publisher and its counts live through the whole table.
    const int before = pub_->Requests("/pkg/hv.deb");
    EXPECT_FALSE(checker.CheckNow(Context()));
    EXPECT_FALSE(checker.Latest().has_value());
    // Announcements are not cleared between rows, so this covers the earlier rows as well.
    EXPECT_TRUE(Announced().empty());
    const std::string line = LastLine(c.msg);
    ASSERT_FALSE(line.empty()) << c.msg;
    EXPECT_NE(line.find("level=DEBUG"), std::string::npos) << line;
    if (c.err.ends_with("...")) {
      // Cuts the three dots, quotes the rest, then drops the closing quote, because in the log the
      // text goes on at that point. This leaves the parser's own wording out of the test.
      const std::string head = " err=" + Quote(c.err.substr(0, c.err.size() - 3));
      EXPECT_NE(line.find(head.substr(0, head.size() - 1)), std::string::npos) << line;
    } else if (!c.err.empty()) {
      // The error has to be the last attribute and match in full.
      EXPECT_TRUE(line.ends_with(" err=" + Quote(c.err))) << line;
    }
    EXPECT_EQ(pub_->Requests("/pkg/hv.deb") - before, c.package_requests);
    // A failure is added for each leftover and the table goes on, so one run shows all of them.
    for (const std::string& name : DirNames()) ADD_FAILURE() << "left behind: " << name;
  }
}

// Together with the row in Refusals that is one byte longer, this fixes the limit as inclusive.
TEST_F(CheckerTest, ManifestOfExactlyTheCapIsAccepted) {
  std::string doc = ManifestOf({{"stable", ReleaseDoc("1.1.0", pub_->Url("/pkg/hv.deb"), kPackage)}});
  // Pads with blanks to 1048576 bytes, which leaves the JSON valid.
  doc.resize(kManifestCap, ' ');
  pub_->SetManifest(doc);
  Checker checker(Config());
  EXPECT_TRUE(checker.CheckNow(Context())) << LastLine("update check skipped");
}

TEST_F(CheckerTest, PackageCap) {
  // The real limits are checked at compile time, since the rest of the test replaces the package
  // cap.
  static_assert(kPackageCap == 1073741824);
  static_assert(kManifestCap == 1048576);
  // A smaller cap stands in for the gigabyte: exactly the cap passes with
  // an unknown size, one byte more is refused and leaves nothing behind.
  constexpr uint64_t kCap = 200 * 1024;
  // The same zero bytes that /sized.deb streams, so the digest is right for the first round. In
  // the second it is wrong too, and the expected error shows that the cap is what stops the
  // download.
  const std::string at_cap(kCap, '\0');
  for (uint64_t n : {kCap, kCap + 1}) {
    SCOPED_TRACE(n);
    // Without this the file from the first round would match the digest in the second and be
    // reused, and the cap would not be tried.
    fs::remove_all(dir_);
    nlohmann::json r = ReleaseDoc("1.1.0", pub_->Url("/sized.deb?n=" + std::to_string(n)), at_cap);
    r["size"] = 0;  // unknown: any length up to the cap
    Publish({{"stable", r}});
    Checker checker(Config());
    // Has to come before CheckNow, which applies the cap while downloading.
    internal::SetPackageCap(checker, kCap);
    if (n == kCap) {
      EXPECT_TRUE(checker.CheckNow(Context())) << LastLine("update download failed");
      EXPECT_EQ(DirNames(), std::vector<std::string>{"hv-agent-1.1.0.deb"});
    } else {
      EXPECT_FALSE(checker.CheckNow(Context()));
      EXPECT_TRUE(
          LastLine("update download failed").ends_with(" err=" + Quote("update: deb exceeds 204800 bytes")))
          << LastLine("update download failed");
      EXPECT_TRUE(DirNames().empty());
    }
  }
}

TEST_F(CheckerTest, UnknownSizeAndRedirectToHttps) {
  nlohmann::json r = ReleaseDoc("1.1.0", pub_->Url("/redirect-https/hv.deb"), kPackage);
  // The key is missing altogether here, where PackageCap sets it to 0; both mean that the size is
  // unknown.
  r.erase("size");
  Publish({{"stable", r}});
  Checker checker(Config());
  ASSERT_TRUE(checker.CheckNow(Context())) << LastLine("update download failed");
  // One request for each hop: the redirect was asked for once and then followed to the package.
  EXPECT_EQ(pub_->Requests("/redirect-https/hv.deb"), 1);
  EXPECT_EQ(pub_->Requests("/pkg/hv.deb"), 1);
  // The list includes the request made after the redirect, so the header must survive the hop.
  for (const std::string& ua : pub_->UserAgents()) EXPECT_EQ(ua, "hv-agent/1.0.0");
}

TEST_F(CheckerTest, VerifiedFileOnDiskIsReusedWithoutRequest) {
  // The file has to bear the name the checker derives from the version, or it would not be found.
  PutFile(dir_ / "hv-agent-1.1.0.deb", kPackage);
  Publish({{"stable", ReleaseDoc("1.1.0", pub_->Url("/pkg/hv.deb"), kPackage)}});
  Checker checker(Config());
  ASSERT_TRUE(checker.CheckNow(Context()));
  EXPECT_EQ(pub_->Requests("/pkg/hv.deb"), 0);
  // The announcement depends on the version being new to this checker, not on a download having
  // taken place.
  EXPECT_EQ(Announced().size(), 1u);
}

TEST_F(CheckerTest, PlantedLinksAreNeverFollowed) {
  // A link under the package's name, to a file with the right content, is
  // not taken for the package: it is downloaded and replaces the link.
  PutFile(tmp_.Path() / "elsewhere.deb", kPackage);
  fs::create_directories(dir_);
  // The target has the right digest, so only the link itself can be the reason for not using it.
  fs::create_symlink(tmp_.Path() / "elsewhere.deb", dir_ / "hv-agent-1.1.0.deb");
  Publish({{"stable", ReleaseDoc("1.1.0", pub_->Url("/pkg/hv.deb"), kPackage)}});
  Checker checker(Config());
  ASSERT_TRUE(checker.CheckNow(Context()));
  // One request shows that the matching bytes behind the link were not accepted.
  EXPECT_EQ(pub_->Requests("/pkg/hv.deb"), 1);
  EXPECT_FALSE(fs::is_symlink(dir_ / "hv-agent-1.1.0.deb"));
  // Replacing the link leaves its target in place.
  EXPECT_TRUE(fs::exists(tmp_.Path() / "elsewhere.deb"));
}

TEST_F(CheckerTest, DownloadDirectoryIsPrivate) {
  // An existing directory with a lax mode is tightened.
  fs::create_directories(dir_);
  // Sets the mode exactly, whatever the umask left at creation.
  fs::permissions(dir_, fs::perms(0777), fs::perm_options::replace);
  Publish({{"stable", ReleaseDoc("1.1.0", pub_->Url("/pkg/hv.deb"), kPackage)}});
  {
    // This checker is gone before the directory is removed and replaced below.
    Checker checker(Config());
    ASSERT_TRUE(checker.CheckNow(Context()));
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A link in its place is refused.
  fs::remove_all(dir_);
  fs::create_directories(tmp_.Path() / "other");
  // The link leads to a real directory, yet the expected error says it is none: the entry itself
  // is judged, not what it points to.
  fs::create_symlink(tmp_.Path() / "other", dir_);
  Checker checker(Config());
  EXPECT_FALSE(checker.CheckNow(Context()));
  EXPECT_TRUE(LastLine("update download failed")
                  .ends_with(" err=" + Quote("update: create download dir: mkdir " + dir_.string() +
                                             ": exists and is not a directory")))
      << LastLine("update download failed");
  // Nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(tmp_.Path() / "other"));
}

TEST_F(CheckerTest, DiscardedOfferIsAnnouncedAgainAfterANewDownload) {
  Publish({{"stable", ReleaseDoc("1.1.0", pub_->Url("/pkg/hv.deb"), kPackage)}});
  Checker checker(Config());
  ASSERT_TRUE(checker.CheckNow(Context()));
  ASSERT_EQ(Announced().size(), 1u);
  // A copy, because Discard empties Latest() while path and digest are still needed afterwards.
  const Available offer = *checker.Latest();

  // The staged package changes before the user applies it.
  PutFile(offer.package_path, "tampered");
  // A set Error means the file failed verification; an empty one, as at the second call below,
  // means it matches.
  Error e = VerifyFile(offer.package_path, offer.sha256);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "update: " + offer.package_path.string() + " no longer matches the manifest sha256");
  // Besides dropping the offer, this makes the checker forget that it announced the version.
  // Otherwise the next check would download without telling the user.
  checker.Discard(offer.version);
  EXPECT_FALSE(checker.Latest().has_value());

  // The next check downloads it anew and announces it again.
  ASSERT_TRUE(checker.CheckNow(Context()));
  // The damaged file is still under the expected name but no longer matches, so it is fetched a
  // second time.
  EXPECT_EQ(pub_->Requests("/pkg/hv.deb"), 2);
  EXPECT_EQ(FileText(offer.package_path), kPackage);
  ASSERT_EQ(Announced().size(), 2u);
  EXPECT_EQ(Announced()[1].version, "1.1.0");
  EXPECT_FALSE(VerifyFile(offer.package_path, offer.sha256));

  // Without a discard, a damaged file is replaced quietly: once per version.
  PutFile(offer.package_path, "tampered again");
  ASSERT_TRUE(checker.CheckNow(Context()));
  EXPECT_EQ(pub_->Requests("/pkg/hv.deb"), 3);
  // Three downloads but two announcements: repairing the file is not news as long as the offer
  // stands.
  EXPECT_EQ(Announced().size(), 2u);
}

// Replaces the sleep and random functions, so the loop runs through hours of waiting at once and
// each wait can be compared to the nanosecond.
TEST_F(CheckerTest, RunWaitsWithJitterBetweenChecks) {
  // At 0 percent no package is fetched, so each check costs one manifest request and the count of
  // those is the count of checks.
  Publish({{"stable", ReleaseDoc("1.1.0", pub_->Url("/pkg/hv.deb"), kPackage, 0)}});
  auto [ctx, cancel] = Context().WithCancel();
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<int64_t> asked;
  std::vector<int> checks_before_wait;
  CheckerConfig cfg = Config();
  // Stands in for waiting. It returns the state of the context, which is no error until cancel is
  // called; the error after the third wait ends Run.
  cfg.sleep = [&, cancel = cancel](const Context& c, std::chrono::nanoseconds d) {
    waits.push_back(d);
    checks_before_wait.push_back(pub_->Requests("/manifest.json"));
    if (waits.size() == 3) cancel();
    return c.err();
  };
  // Draws give 7, 8, 9, so each wait reveals which draw went into it.
  int64_t next = 7;
  cfg.random = [&](int64_t n) {
    asked.push_back(n);
    return next++;
  };
  Checker checker(std::move(cfg));
  checker.Run(ctx);

  using namespace std::chrono_literals;
  const auto jitter = std::chrono::nanoseconds(15min).count();
  // One draw per wait, the first included, and the argument is the full jitter in nanoseconds.
  EXPECT_EQ(asked, (std::vector<int64_t>{jitter, jitter, jitter}));
  // The first wait starts from initial_delay, the later ones from interval, each with its draw
  // added: 30s + 7ns, then 6h + 8ns and 6h + 9ns.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{30s + std::chrono::nanoseconds(7),
                                                          6h + std::chrono::nanoseconds(8),
                                                          6h + std::chrono::nanoseconds(9)}));
  // The loop waits first and checks afterwards, so no check precedes the first wait.
  EXPECT_EQ(checks_before_wait, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pub_->Requests("/manifest.json"), 2);  // no check after the cancelled wait

  // Without jitter the waits are exact and nothing random is drawn.
  auto [ctx2, cancel2] = Context().WithCancel();
  // Both sleep functions record into the same vectors, so the first run's entries have to go.
  waits.clear();
  asked.clear();
  CheckerConfig plain = Config();
  plain.initial_delay = 5s;
  plain.interval = 1h;
  // Zero would be replaced by the default of 15 minutes, so a negative value is the way to switch
  // jitter off.
  plain.jitter = -1ns;
  plain.sleep = [&, cancel = cancel2](const Context& c, std::chrono::nanoseconds d) {
    waits.push_back(d);
    // Cancelled in the second wait, which leaves one check between the two.
    if (waits.size() == 2) cancel();
    return c.err();
  };
  plain.random = [&](int64_t n) {
    asked.push_back(n);
    return int64_t{0};
  };
  Checker without_jitter(std::move(plain));
  without_jitter.Run(ctx2);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{5s, 1h}));
  EXPECT_TRUE(asked.empty());
}

TEST_F(CheckerTest, RunEndsWithItsContext) {
  // The default sleep: a cancelled context ends the loop before any check.
  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  Checker checker(Config());
  // Returns without sitting out the initial delay of 30 seconds, since the context is already
  // cancelled.
  checker.Run(ctx);
  EXPECT_EQ(pub_->TotalRequests(), 0);
}

TEST(CheckerDefaults, AppliedWhenZero) {
  testing::TempDir tmp;
  ::setenv("ProgramData", tmp.Path().c_str(), 1);
  ::unsetenv(kManifestURLEnv);
  // Fields left out are zero or empty and get their defaults in the constructor. The environment
  // set above must be in place by then, because the download directory follows from it.
  Checker checker(CheckerConfig{.running_version = "1.0.0"});
  const CheckerConfig& c = checker.config();
  EXPECT_EQ(c.manifest_url, "https://downloads.halvorn.com/agent/linux/manifest.json");
  EXPECT_EQ(c.manifest_url, DefaultManifestURL());
  EXPECT_EQ(c.channel, "stable");
  EXPECT_EQ(c.download_dir, tmp.Path() / "Halvorn" / "updates");
  EXPECT_EQ(c.http_timeout, std::chrono::seconds(300));
  EXPECT_EQ(c.initial_delay, std::chrono::seconds(30));
  EXPECT_EQ(c.interval, std::chrono::hours(6));
  EXPECT_EQ(c.jitter, std::chrono::minutes(15));
  // The default generator has to keep the contract the jitter relies on: a value from 0 up to but
  // not including its argument.
  const int64_t r = c.random(10);
  EXPECT_GE(r, 0);
  EXPECT_LT(r, 10);

  ::setenv(kManifestURLEnv, "https://127.0.0.1:1/m.json", 1);
  // With no URL in the configuration, the environment variable takes the place of the built-in
  // address.
  Checker from_env(CheckerConfig{.running_version = "1.0.0"});
  EXPECT_EQ(from_env.config().manifest_url, "https://127.0.0.1:1/m.json");
  // The variable is still set here, so this shows that a configured URL wins over it.
  Checker explicit_url(CheckerConfig{.manifest_url = "https://h/x.json"});
  EXPECT_EQ(explicit_url.config().manifest_url, "https://h/x.json");
  ::unsetenv(kManifestURLEnv);

  // Without a device id function every check is skipped.
  Checker no_device(CheckerConfig{.manifest_url = "https://127.0.0.1:1/m.json"});
  EXPECT_FALSE(no_device.config().device_id);
}

TEST(VerifyFile, Outcomes) {
  testing::TempDir tmp;
  const fs::path pkg = tmp.Path() / "hv-agent-1.0.0.deb";
  PutFile(pkg, kPackage);
  // The result is an error, so false is the good outcome.
  EXPECT_FALSE(VerifyFile(pkg, Sha(kPackage)));
  EXPECT_FALSE(VerifyFile(pkg, AsciiStrToLower(Sha(kPackage))));
  std::string upper = Sha(kPackage);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_FALSE(VerifyFile(pkg, upper));  // letter case is ignored here

  EXPECT_EQ(VerifyFile(pkg, Sha("other")).message(),
            "update: " + pkg.string() + " no longer matches the manifest sha256");
  const fs::path missing = tmp.Path() / "missing.deb";
  EXPECT_EQ(
      VerifyFile(missing, Sha(kPackage)).message(),
      "update: verify " + missing.string() + ": open " + missing.string() + ": no such file or directory");
  const fs::path link = tmp.Path() / "link.deb";
  // The link points to the good package and the digest is right, so the refusal rests on its being
  // a link.
  fs::create_symlink(pkg, link);
  EXPECT_EQ(
      VerifyFile(link, Sha(kPackage)).message(),
      "update: verify " + link.string() + ": open " + link.string() + ": too many levels of symbolic links");

  // Keeps two questions apart: the result fails if the file can't be read, and otherwise holds
  // whether the digest matched.
  auto match = FileMatchesSHA256(pkg, Sha(kPackage));
  ASSERT_TRUE(match.ok());
  EXPECT_TRUE(*match);
  EXPECT_FALSE(FileMatchesSHA256(missing, Sha(kPackage)).ok());
}

TEST(BucketDeviceID, StoredOrUnlinked) {
  EXPECT_EQ(BucketDeviceID("dev-123", "GAMEPC"), "dev-123");
  // The host name is used only when no id is stored, and the prefix sets such a value apart from a
  // stored one. It still gives the device a fixed bucket.
  EXPECT_EQ(BucketDeviceID("", "GAMEPC"), "unlinked:GAMEPC");
  EXPECT_EQ(BucketDeviceID("", ""), "unlinked:unknown");
}

TEST(UpdateInfo, PageRecord) {
  Available a{.version = "1.2.0",
              .notes_url = "https://n",
              .forced = true,
              .reason = Reason::kForcedMin,
              .package_path = "/x",
              .sha256 = "aa"};
  // The page gets three of the six fields: reason, path and digest stay out of the record.
  // Comparing the text fixes the key names and their order.
  EXPECT_EQ(ToJson(ToUpdateInfo(a)).dump(), R"({"version":"1.2.0","notesUrl":"https://n","forced":true})");
}

}  // namespace
}  // namespace hv::update
