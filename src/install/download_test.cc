/*
 * Exercises document fetches, digest comparison and verified downloads against a real HTTP server
 * on loopback and a temporary directory. The fixture registers routes that serve, refuse,
 * redirect, stall or break off, and counts requests so that tests can prove that none was made.
 * Tests call VerifiedDownload with the installers' own variants, then compare exact messages, the
 * final file and the names left in its directory. Server handlers run on other threads, so the
 * fixture's served files, counters and release flag are shared under one mutex.
 */
#include "install/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "support/archive_fixtures.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace hv::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FileText;
using testing::LoopbackServer;
using testing::PutFile;
using testing::TempDir;

// A missing directory gives an empty list, so "nothing left behind" holds whether or not the
// directory was made. Sorting is needed because directory iteration has no fixed order.
std::vector<std::string> NamesIn(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Bytes(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  // Repeats after 23 letters, 'a' to 'w' by default. As 23 divides no power of two, a block of
  // such a size that is lost or shifted changes the text.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// A publisher on loopback: /f/<name> serves files (exact Content-Length),
// /status/<n> answers that status, /hop/<n> redirects n times before
// /f/payload, /away redirects to the same server under the name
// "localhost", /slow sends half of /f/payload and waits for release(),
// /truncated announces more than it sends.
class DownloadTest : public ::testing::Test {
 protected:
  // Routes are registered before Start, so no request can meet a half-configured server.
  void SetUp() override {
    auto& s = srv_.Server();
    s.Get(R"(/f/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Must come before the lock is taken: Count locks the same mutex, and std::mutex cannot be
      // locked twice by one thread.
      Count(req.path);
      std::lock_guard lk(mu_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    s.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      Count(req.path);
      res.status = std::stoi(req.matches[1]);
      // HTTP allows no body with 204 and 304, so these two are answered with the bare status.
      if (res.status != 204 && res.status != 304) res.set_content("{\"error\":true}", "application/json");
    });
    s.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      Count(req.path);
      int n = std::stoi(req.matches[1]);
      res.status = 302;
      // The number is the count of redirects left: /hop/2 leads to /hop/1, which leads to
      // /f/payload, two redirects and three requests.
      res.set_header("Location", n <= 1 ? "/f/payload" : "/hop/" + std::to_string(n - 1));
    });
    s.Get("/away", [this](const httplib::Request& req, httplib::Response& res) {
      Count(req.path);
      res.status = 301;
      // Same server and port, but another host name, so only a check of the name can tell the
      // difference.
      res.set_header("Location", "http://localhost:" + std::to_string(srv_.port()) + "/f/payload");
    });
    s.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
      Count(req.path);
      // Copied into the provider below, which runs after this handler has returned.
      const std::string body = File("payload");
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call, at offset 0, sends half at once; the next waits
                                 // for release(). A download is thus held midway for as long as
                                 // the test needs.
                                 if (offset > 0) {
                                   std::unique_lock lk(mu_);
                                   cv_.wait(lk, [&] { return released_; });
                                 }
                                 size_t n = offset == 0 ? body.size() / 2 : body.size() - offset;
                                 sink.write(body.data() + offset, n);
                                 return true;
                               });
    });
    s.Get("/truncated", [this](const httplib::Request& req, httplib::Response& res) {
      Count(req.path);
      // Announces 10000 bytes, sends 4000 and then returns false, which breaks off the answer and
      // leaves the client short of the declared length.
      res.set_content_provider(10000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 std::string part(4000, 'p');
                                 sink.write(part.data(), part.size());
                                 return true;
                               });
    });
    srv_.Start();
  }
  void TearDown() override {
    // Releasing first lets a /slow provider that is still waiting return; otherwise stopping the
    // server could wait for it forever.
    release();
    srv_.Stop();
  }

  void Serve(const std::string& name, std::string data) {
    std::lock_guard lk(mu_);
    files_[name] = std::move(data);
  }
  std::string File(const std::string& name) {
    std::lock_guard lk(mu_);
    // An unknown name yields an empty string and also creates that entry, which /f/ would from
    // then on serve as an empty file.
    return files_[name];
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    // Notified after the lock is dropped, so the woken thread can take the mutex at once.
    cv_.notify_all();
  }
  void Count(const std::string& path) {
    std::lock_guard lk(mu_);
    ++hits_[path];
    ++total_;
  }
  int Hits(const std::string& path) {
    std::lock_guard lk(mu_);
    // A path that was never requested counts as 0.
    return hits_[path];
  }
  int Total() {
    std::lock_guard lk(mu_);
    return total_;
  }

  LoopbackServer srv_;
  TempDir tmp_;
  net::Client http_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
  int total_ = 0;
};

// --- FetchJson -------------------------------------------------------------

TEST_F(DownloadTest, FetchJsonStatusAndCap) {
  // The plain case: the document is far below the cap and comes back byte for byte.
  Serve("doc.json", R"({"versions":["1.21"]})");
  auto ok = FetchJson(Context(), http_, srv_.Url("/f/doc.json"), kPaperFabricDocumentCap);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, R"({"versions":["1.21"]})");

  // Covers statuses with and without a body, and 204 in particular: a success status other than
  // 200 is refused as well.
  for (int status : {204, 304, 404, 500}) {
    SCOPED_TRACE(status);
    const std::string url = srv_.Url("/status/" + std::to_string(status));
    auto r = FetchJson(Context(), http_, url, kPaperFabricDocumentCap);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unexpected status " + std::to_string(status) + " for " + url);
  }

  // Reading stops at the cap: a document of exactly the cap is whole, a
  // longer one is cut (and then fails to parse in the caller).
  const std::string doc = Bytes(5000);
  Serve("big.json", doc);
  // Here the room equals the 5000 bytes left, so the read ends through the stop branch and must
  // still count as a success.
  auto at = FetchJson(Context(), http_, srv_.Url("/f/big.json"), 5000);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, doc);
  // One byte less cuts the last byte without an error; noticing the damage is left to whoever
  // parses the text.
  auto cut = FetchJson(Context(), http_, srv_.Url("/f/big.json"), 4999);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(*cut, doc.substr(0, 4999));
}

TEST_F(DownloadTest, FetchJsonPassesTransportErrorsUnchanged) {
  // Starting and stopping a server yields a URL whose port was just given up, so connecting to it
  // should fail.
  LoopbackServer closed;
  closed.Start();
  const std::string url = closed.Url("/x");
  closed.Stop();
  auto r = FetchJson(Context(), http_, url, 100);
  ASSERT_FALSE(r.ok());
  // The typed error must still be reachable, which shows that FetchJson added no wrapping of its
  // own.
  EXPECT_NE(r.error().As<net::RequestError>(), nullptr);
  // rfind with position 0 tests for a prefix. The rest of the message comes from the system and
  // differs between platforms.
  EXPECT_EQ(r.error().message().rfind("Get \"" + url + "\": ", 0), 0u) << r.error().message();
}

// --- fileMatches -----------------------------------------------------------

TEST(FileMatches, Digests) {
  TempDir tmp;
  const fs::path p = tmp.Path() / "f";
  // "abc" is a common test input for these hash functions, so the expected values do not depend on
  // this program's own hashing.
  PutFile(p, "abc");
  const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::function<Result<bool>()> run;
    bool want;
  };
  // A digest of the wrong length, like the SHA-1 text given to the SHA-256 check, is a plain
  // mismatch and not an error. The same holds for an empty one.
  const Case cases[] = {
      {[&] { return FileMatchesSha1(p, sha1); }, true},
      {[&] { return FileMatchesSha1(p, "A9993E364706816ABA3E25717850C26C9CD0D89D"); }, true},
      {[&] { return FileMatchesSha256(p, sha256); }, true},
      {[&] { return FileMatchesSha256(p, sha1); }, false},
      {[&] { return FileMatchesSha512(p, ""); }, false},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // A missing file is an error here, whereas VerifiedDownload treats it as nothing to reuse.
  EXPECT_FALSE(FileMatchesSha256(tmp.Path() / "missing", sha256).ok());
}

// --- VerifiedDownload ------------------------------------------------------

TEST_F(DownloadTest, VerifiedDownloadWritesOnlyTheFinalFile) {
  const std::string jar = Bytes(300000);
  Serve("server.jar", jar);
  // Neither "servers" nor "s1" exists yet, so the download has to create the whole chain of
  // directories.
  const fs::path dest = tmp_.Path() / "servers" / "s1" / "server.jar";
  auto r = VerifiedDownload(
      Context(), http_, srv_.Url("/f/server.jar"), dest,
      ServerJarDownload(DigestHex(DigestAlgo::kSha1, jar), static_cast<int64_t>(jar.size())));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->reused);
  EXPECT_EQ(r->bytes, jar.size());
  EXPECT_EQ(r->digest, DigestHex(DigestAlgo::kSha1, jar));
  EXPECT_EQ(FileText(dest), jar);
  // The final name being alone shows that the partial file was renamed and not copied.
  EXPECT_EQ(NamesIn(dest.parent_path()), std::vector<std::string>{"server.jar"});
#if !defined(_WIN32)  // Windows files have no mode bits
  // A rename keeps the mode, so this in effect checks the permissions the partial file had.
  EXPECT_EQ(static_cast<unsigned>(fs::status(dest).permissions()) & 0777, 0644u);
#endif
}

TEST_F(DownloadTest, VerifiedFileIsReusedWithoutARequest) {
  const std::string jar = Bytes(1000);
  Serve("paper.jar", jar);
  const fs::path dest = tmp_.Path() / "paper.jar";
  const std::string sha = DigestHex(DigestAlgo::kSha256, jar);
  auto upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(VerifiedDownload(Context(), http_, srv_.Url("/f/paper.jar"), dest, PaperJarDownload(sha)).ok());
  // The second call passes the digest in upper case, so reuse must ignore letter case.
  auto again = VerifiedDownload(Context(), http_, srv_.Url("/f/paper.jar"), dest, PaperJarDownload(upper));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->reused);
  // One hit for two calls: the second was answered from the file on disk.
  EXPECT_EQ(Hits("/f/paper.jar"), 1);

  // A file with the wrong digest is replaced, but only by a verified one.
  PutFile(dest, "tampered");
  // The reuse check hashes the altered file, finds no match and falls through to a normal fetch,
  // which replaces it.
  auto fixed = VerifiedDownload(Context(), http_, srv_.Url("/f/paper.jar"), dest, PaperJarDownload(sha));
  ASSERT_TRUE(fixed.ok()) << fixed.error().message();
  EXPECT_FALSE(fixed->reused);
  EXPECT_EQ(FileText(dest), jar);
}

// The reports a progress scope on this thread receives.
struct ProgressLog {
  std::vector<DownloadProgress> reports;
  DownloadProgressScope Scope() {
    // Returned without a copy or move, as C++17 guarantees for such an expression. That matters
    // because the scope registers the address of its own member. The log is captured by pointer
    // and must outlive the scope.
    return DownloadProgressScope([this](const DownloadProgress& p) { reports.push_back(p); });
  }
};

TEST_F(DownloadTest, ProgressIsReportedToTheScopeOfTheDownloadingThread) {
  const std::string jar = Bytes(300000);
  Serve("server.jar", jar);
  Serve("launcher.jar", FileText(testing::ArchiveFixtures() / "iz_tree.zip"));
  const fs::path dest = tmp_.Path() / "server.jar";
  // One variant serves both calls below; VerifiedDownload takes it as const and leaves it
  // reusable.
  const auto variant = ServerJarDownload(DigestHex(DigestAlgo::kSha1, jar), static_cast<int64_t>(jar.size()));
  ProgressLog log;
  {
    // Bound to the inner block, so reporting ends before the log is examined.
    auto scope = log.Scope();
    ASSERT_TRUE(VerifiedDownload(Context(), http_, srv_.Url("/f/server.jar"), dest, variant).ok());
    // Another thread's downloads are not this scope's.
    std::thread([&] {
      (void)VerifiedDownload(Context(), http_, srv_.Url("/f/launcher.jar"), tmp_.Path() / "l.jar",
                             FabricLauncherDownload());
    }).join();
    // A file reused without a fetch reports nothing.
    ASSERT_TRUE(VerifiedDownload(Context(), http_, srv_.Url("/f/server.jar"), dest, variant)->reused);
  }
  // At least a start, one piece and an end. The number of pieces depends on how the network splits
  // the body, so no exact count is possible.
  ASSERT_GE(log.reports.size(), 3u);
  EXPECT_EQ(log.reports.front().name, "server.jar");
  EXPECT_EQ(log.reports.front().done, 0u);
  for (size_t i = 0; i < log.reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log.reports[i].name, "server.jar");
    EXPECT_EQ(log.reports[i].total, jar.size());  // the published size
    // True for the last entry alone, which also rules out reports from the reused file or the
    // other thread, as those would follow the first end.
    EXPECT_EQ(log.reports[i].finished, i + 1 == log.reports.size());
    if (i > 0) {
      // Equality must be allowed, since the closing report repeats the count of the last piece.
      EXPECT_GE(log.reports[i].done, log.reports[i - 1].done);
    }
  }
  EXPECT_EQ(log.reports.back().done, jar.size());

  // Without a published size the answer's length is the total; a URL
  // whose last element names no file gives the destination's name; a
  // download that fails still ends its reports; outside a scope nothing is
  // told.
  log.reports.clear();
  {
    auto scope = log.Scope();
    ASSERT_TRUE(VerifiedDownload(Context(), http_, srv_.Url("/f/launcher.jar"), tmp_.Path() / "f.jar",
                                 FabricLauncherDownload())
                    .ok());
    ASSERT_FALSE(VerifiedDownload(Context(), http_, srv_.Url("/truncated"), tmp_.Path() / "t.jar",
                                  FabricLauncherDownload())
                     .ok());
  }
  // Made after the scope has ended; any report from it would show up in the comparison below.
  ASSERT_TRUE(VerifiedDownload(Context(), http_, srv_.Url("/f/launcher.jar"), tmp_.Path() / "g.jar",
                               FabricLauncherDownload())
                  .ok());
  std::vector<std::tuple<std::string, uint64_t, bool>> ends;
  for (const DownloadProgress& p : log.reports) {
    // Keeps the first and last report of each download and drops the pieces between, whose number
    // varies.
    if (p.done == 0 || p.finished) ends.emplace_back(p.name, p.total, p.finished);
  }
  EXPECT_EQ(ends, (std::vector<std::tuple<std::string, uint64_t, bool>>{
                      {"launcher.jar", File("launcher.jar").size(), false},
                      {"launcher.jar", File("launcher.jar").size(), true},
                      {"t.jar", 10000, false},
                      {"t.jar", 10000, true},
                  }));
  // The closing report of a failed download tells what really arrived, 4000 of the 10000
  // announced.
  EXPECT_EQ(log.reports.back().done, 4000u);
}

TEST_F(DownloadTest, FailedChecksLeaveNoPartialAndTheOldFileIntact) {
  const std::string jar = Bytes(5000);
  Serve("server.jar", jar);
  const std::string sha1 = DigestHex(DigestAlgo::kSha1, jar);
  const std::string url = srv_.Url("/f/server.jar");
  struct Case {
    std::string name;
    DownloadVariant variant;
    std::string url;
    std::string error;
  };
  // As long as a real SHA-1 in hex, so the mismatch comes from the digits and not from the length.
  const std::string wrong(40, '0');
  // A size of 0 switches the size check off, letting the digest cases reach the digest. In the
  // size case both values are wrong, and the message shows which is judged first.
  const Case cases[] = {
      {"digest", ServerJarDownload(wrong, 0), url,
       "install: server jar sha1 mismatch: got " + sha1 + ", manifest says " + wrong},
      {"empty digest never matches", ServerJarDownload("", 0), url,
       "install: server jar sha1 mismatch: got " + sha1 + ", manifest says "},
      // The size is compared before the digest.
      {"size", ServerJarDownload(wrong, 4999), url,
       "install: server jar size mismatch: got 5000 bytes, manifest says 4999"},
      {"status 404", ServerJarDownload(sha1, 0), srv_.Url("/status/404"),
       "install: download server jar: unexpected status 404"},
      {"status 204", ServerJarDownload(sha1, 0), srv_.Url("/status/204"),
       "install: download server jar: unexpected status 204"},
      {"status 304", ServerJarDownload(sha1, 0), srv_.Url("/status/304"),
       "install: download server jar: unexpected status 304"},
  };
  const fs::path dest = tmp_.Path() / "s" / "server.jar";
  // An earlier file is in place for every case. It matches none of the digests, so each case does
  // go to the server.
  PutFile(dest, "previous jar");
  // The cases share one destination, so each must leave it exactly as it was found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifiedDownload(Context(), http_, c.url, dest, c.variant);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(FileText(dest), "previous jar");
    EXPECT_EQ(NamesIn(dest.parent_path()), std::vector<std::string>{"server.jar"});
  }
}

TEST_F(DownloadTest, BadStatusTouchesNothing) {
  // Two missing levels, so that a directory made too early would be visible.
  const fs::path dest = tmp_.Path() / "new" / "dir" / "paper.jar";
  auto r = VerifiedDownload(Context(), http_, srv_.Url("/status/404"), dest,
                            PaperJarDownload(std::string(64, 'a')));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "install: download paper jar: unexpected status 404");
  // This variant makes its directory only after a 200 answer, so not even the topmost one may
  // appear.
  EXPECT_FALSE(fs::exists(tmp_.Path() / "new"));
}

TEST_F(DownloadTest, RefusalsFromParametersComeBeforeTheNetwork) {
  struct Case {
    DownloadVariant variant;
    std::string error;
  };
  // No such file is served, but the request counter would still notice an attempt.
  const std::string url = srv_.Url("/f/x");
  const Case cases[] = {
      {PaperJarDownload(""), "install: refusing unverifiable Paper download (no sha256)"},
      {ModrinthDownload("mrpack", "", kModpackArchiveCap),
       "install: refusing unverifiable mrpack download (no sha512)"},
      {RuntimeZipDownload("jdk-21", "", 0),
       "install: runtime asset jdk-21 has no sha256; refusing unverifiable download"},
      {NativeArchiveDownload(url, "", 0),
       "install: native_download: asset \"" + url + "\" has no sha256; refusing unverifiable download"},
  };
  // The runtime and native variants create their directory before the request; that "d" is absent
  // afterwards shows that the refusal comes earlier still.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = VerifiedDownload(Context(), http_, url, tmp_.Path() / "d" / "x", c.variant);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Neither the network nor the disk was touched.
  EXPECT_EQ(Total(), 0);
  EXPECT_FALSE(fs::exists(tmp_.Path() / "d"));
  // A scheme the client does not speak fails without a request too.
  auto ftp = VerifiedDownload(Context(), http_, "ftp://127.0.0.1/x", tmp_.Path() / "d" / "x",
                              ModrinthDownload("modpack file", std::string(128, 'a'), kModpackFileCap));
  // Here the digest is present, so the call gets as far as the client, which rejects the scheme.
  // The message has the variant's prefix around the client's own text.
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().message(),
            R"(install: download modpack file: Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")");
  EXPECT_FALSE(fs::exists(tmp_.Path() / "d" / "x"));
}

TEST_F(DownloadTest, TruncatedBodyFails) {
  const fs::path dest = tmp_.Path() / "s" / "paper.jar";
  PutFile(dest, "previous");
  auto r = VerifiedDownload(Context(), http_, srv_.Url("/truncated"), dest,
                            PaperJarDownload(std::string(64, 'a')));
  ASSERT_FALSE(r.ok());
  // The short body is reported by the client as a failed request. The digest would not match
  // either, but it must not be the reason given.
  EXPECT_EQ(
      r.error().message().rfind("install: download paper jar: Get \"" + srv_.Url("/truncated") + "\": ", 0),
      0u)
      << r.error().message();
  // The earlier file survives, since the rename was never reached.
  EXPECT_EQ(FileText(dest), "previous");
  EXPECT_EQ(NamesIn(dest.parent_path()), std::vector<std::string>{"paper.jar"});
}

TEST_F(DownloadTest, CancellationMidwayDeletesThePartialFile) {
  // 2 MiB, of which /slow sends the first 1 MiB and holds the rest. The canceller waits for 512
  // KiB, which therefore arrives without a release.
  Serve("payload", Bytes(2 << 20));
  const fs::path dir = tmp_.Path() / "s";
  const fs::path dest = dir / "pack.mrpack";
  auto [ctx, cancel] = Context().WithCancel();
  // Cancel once a good part of the first half (the server holds back the
  // second) has reached the partial file.
  std::atomic<bool> seen{false};
  // Polls from outside because the download blocks this thread. `cancel` is copied by an
  // init-capture, since C++17 lambdas cannot capture a structured binding directly.
  std::thread canceller([&, cancel = cancel] {
    // Bounded to 20000 rounds of at least 1 ms each, about 20 seconds or more. The cancel below
    // runs even if the file was never seen, so the download cannot hang the test.
    for (int i = 0; i < 20000 && !seen; ++i) {
      for (const std::string& n : NamesIn(dir)) {
        std::error_code ec;
        if (n.find(".partial-") != std::string::npos && fs::file_size(dir / n, ec) >= (512u << 10))
          seen = true;
      }
      if (!seen) std::this_thread::sleep_for(1ms);
    }
    cancel();
  });
  // The digest is a filler that only has to be non-empty: the body never completes, so it is not
  // compared.
  auto r = VerifiedDownload(ctx, http_, srv_.Url("/slow"), dest,
                            ModrinthDownload("mrpack", std::string(128, 'a'), kModpackArchiveCap));
  // Joined before the assertions, because an ASSERT that returns early would destroy a running
  // thread and end the program.
  canceller.join();
  EXPECT_TRUE(seen);
  ASSERT_FALSE(r.ok());
  // The cause must survive the variant's prefix, so that callers can tell a cancellation from a
  // failed download.
  EXPECT_TRUE(r.error().Is(kErrCanceled)) << r.error().message();
  EXPECT_EQ(r.error().message(),
            "install: download mrpack: Get \"" + srv_.Url("/slow") + "\": context canceled");
  // The directory itself was made when the body began and stays; only the partial file goes.
  EXPECT_TRUE(NamesIn(dir).empty());
}

TEST_F(DownloadTest, SilentCapCutsTheBody) {
  const std::string data = Bytes(4096);
  Serve("at", data);
  Serve("over", data + "!");
  const fs::path dest = tmp_.Path() / "mods" / "x.jar";
  // The cap equals the body's 4096 bytes. The last chunk triggers the stop but loses nothing, so
  // the digest matches.
  DownloadVariant at = ModrinthDownload("modpack file", DigestHex(DigestAlgo::kSha512, data), 4096);
  ASSERT_TRUE(VerifiedDownload(Context(), http_, srv_.Url("/f/at"), dest, at).ok());
  EXPECT_EQ(FileText(dest), data);
  // One byte over: reading stops at the cap and the cut file fails its digest.
  fs::remove(dest);
  // The digest is that of all 4097 bytes, so the full body would have passed and the cut alone
  // causes the failure.
  DownloadVariant over = ModrinthDownload("modpack file", DigestHex(DigestAlgo::kSha512, data + "!"), 4096);
  auto r = VerifiedDownload(Context(), http_, srv_.Url("/f/over"), dest, over);
  ASSERT_FALSE(r.ok());
  // The digest reported is that of the first 4096 bytes, which proves where the cut fell.
  EXPECT_EQ(r.error().message(), "install: modpack file sha512 mismatch: got " +
                                     DigestHex(DigestAlgo::kSha512, data) + ", want " +
                                     DigestHex(DigestAlgo::kSha512, data + "!"));
  EXPECT_TRUE(NamesIn(dest.parent_path()).empty());
}

TEST_F(DownloadTest, NativeCapIsAnError) {
  const std::string data = Bytes(8192);
  Serve("at.tar.gz", data);
  Serve("over.tar.gz", data + "x");
  const fs::path dest = tmp_.Path() / "servers" / "s1.download.archive";
  // Lowers the cap after the factory has run. The message follows along, because the cap is passed
  // to the words when they are called.
  auto variant = [&](const std::string& url, const std::string& payload) {
    DownloadVariant v = NativeArchiveDownload(url, DigestHex(DigestAlgo::kSha256, payload), 0);
    v.cap = 8192;  // the production cap (1 GiB) is exercised by the benchmark
    return v;
  };
  const std::string at_url = srv_.Url("/f/at.tar.gz");
  auto at = VerifiedDownload(Context(), http_, at_url, dest, variant(at_url, data));
  ASSERT_TRUE(at.ok()) << at.error().message();
  EXPECT_EQ(at->bytes, 8192u);
  // Needed twice: the directory must be empty for the check below, and the size case further on
  // would otherwise find a matching file and reuse it.
  fs::remove(dest);
  const std::string over_url = srv_.Url("/f/over.tar.gz");
  // The body has 8193 bytes and the limit is cap plus one, so 8193 are read and 8193 > 8192 fails.
  // The digest belongs to the full body and would have matched.
  auto over = VerifiedDownload(Context(), http_, over_url, dest, variant(over_url, data + "x"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "install: native_download: " + over_url + " exceeds the 8192-byte download cap");
  EXPECT_TRUE(NamesIn(dest.parent_path()).empty());

  // Looks at the factory's real cap and its message without transferring anything; the arguments
  // are fillers.
  DownloadVariant real = NativeArchiveDownload("u", "s", 0);
  ASSERT_TRUE(real.cap.has_value());
  EXPECT_EQ(*real.cap, 1073741824u);
  EXPECT_EQ(real.words.cap_exceeded(*real.cap).message(),
            "install: native_download: u exceeds the 1073741824-byte download cap");
  // Size and digest messages of the native variant.
  auto sized = NativeArchiveDownload(at_url, DigestHex(DigestAlgo::kSha256, data), 8000);
  auto r = VerifiedDownload(Context(), http_, at_url, dest, sized);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "install: native_download: " + at_url + " size mismatch: got 8192 bytes, recipe says 8000");
}

TEST_F(DownloadTest, FabricLauncherMustBeANonEmptyJar) {
  Serve("empty.jar", "");
  Serve("text.jar", "not a jar");
  Serve("good.jar", FileText(testing::ArchiveFixtures() / "iz_tree.zip"));
  const fs::path dest = tmp_.Path() / "fabric-server-launch.jar";
  // An empty body still creates a partial file at the head; the emptiness check then refuses it
  // before the archive check sees it.
  auto empty = VerifiedDownload(Context(), http_, srv_.Url("/f/empty.jar"), dest, FabricLauncherDownload());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "install: fabric launcher download was empty");
  // Nine bytes of text pass the checks of the body and fail in the extra check, which runs on the
  // closed partial file just before the rename.
  auto text = VerifiedDownload(Context(), http_, srv_.Url("/f/text.jar"), dest, FabricLauncherDownload());
  ASSERT_FALSE(text.ok());
  // Only the start is compared; the rest is the archive reader's own wording.
  EXPECT_EQ(text.error().message().rfind("install: fabric launcher is not a valid jar: zip: ", 0), 0u)
      << text.error().message();
  // Looks for leftovers of both failures at once, as the destination lies directly in the
  // temporary directory.
  EXPECT_TRUE(NamesIn(tmp_.Path()).empty());
  auto good = VerifiedDownload(Context(), http_, srv_.Url("/f/good.jar"), dest, FabricLauncherDownload());
  ASSERT_TRUE(good.ok()) << good.error().message();
  // Never reused: the launcher is fetched again every time.
  ASSERT_TRUE(
      VerifiedDownload(Context(), http_, srv_.Url("/f/good.jar"), dest, FabricLauncherDownload()).ok());
  // Two successful calls make two requests, although the first had already put a good file in
  // place.
  EXPECT_EQ(Hits("/f/good.jar"), 2);
}

TEST_F(DownloadTest, EarlyDirectoryAndWords) {
  // The runtimes directory cannot be created: a file is in the way.
  PutFile(tmp_.Path() / "runtimes", "a file");
  const fs::path dest = tmp_.Path() / "runtimes" / "java-21.download.zip";
  // The digest "ab" only has to be non-empty to get past the first refusal; the call fails before
  // anything is compared.
  auto r = VerifiedDownload(Context(), http_, srv_.Url("/f/x"), dest, RuntimeZipDownload("jdk-21", "ab", 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("install: create runtimes dir: ", 0), 0u) << r.error().message();
  // The directory is made before the request, so its failure must leave the server unasked.
  EXPECT_EQ(Total(), 0);

  // The SteamCMD bootstrap: no digest, its directory made first, 64 MiB cap.
  Serve("steamcmd.zip", "zipbytes");
  const fs::path zip = tmp_.Path() / "cache" / "steamcmd" / ".bootstrap.zip";
  auto steam = VerifiedDownload(Context(), http_, srv_.Url("/f/steamcmd.zip"), zip, SteamBootstrapDownload());
  ASSERT_TRUE(steam.ok()) << steam.error().message();
  EXPECT_EQ(FileText(zip), "zipbytes");
  // With no digest the existing zip is not reused, so a request is made, and its 503 must leave
  // that zip alone.
  auto bad = VerifiedDownload(Context(), http_, srv_.Url("/status/503"), zip, SteamBootstrapDownload());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "install: ensure_steamcmd: download bootstrap: unexpected status 503");
  EXPECT_EQ(FileText(zip), "zipbytes");

  // The runtime zip's size check comes before its digest.
  Serve("jre.zip", "12345");
  // Five bytes against a published 4, with a digest that is wrong as well: the message must name
  // the size.
  auto sized =
      VerifiedDownload(Context(), http_, srv_.Url("/f/jre.zip"), tmp_.Path() / "rt" / "java-21.download.zip",
                       RuntimeZipDownload("jdk-21", "ab", 4));
  ASSERT_FALSE(sized.ok());
  EXPECT_EQ(sized.error().message(), "install: runtime jdk-21 size mismatch: got 5 bytes, source says 4");
}

TEST_F(DownloadTest, NativeRedirectRule) {
  const std::string payload = Bytes(100);
  Serve("payload", payload);
  // The rule belongs to the client and not to the variant, so this test needs a client of its own.
  // The list holds the loopback address but not the name "localhost".
  net::Client native({.timeout = 900s, .check_redirect = NativeRedirectRule({"127.0.0.1"})});
  const fs::path dest = tmp_.Path() / "s1.download.archive";
  auto variant = [&](const std::string& url) {
    return NativeArchiveDownload(url, DigestHex(DigestAlgo::kSha256, payload), 0);
  };
  // Nine redirects are followed (ten requests in all).
  const std::string nine = srv_.Url("/hop/9");
  // /hop/9 down to /hop/1 are nine requests and the payload is the tenth. The rule last sees nine
  // requests made, which is below ten.
  auto ok = VerifiedDownload(Context(), native, nine, dest, variant(nine));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // Without this the next call would find a file with the very digest it expects and reuse it,
  // never following a redirect.
  fs::remove(dest);
  // A tenth is refused.
  const std::string ten = srv_.Url("/hop/10");
  auto many = VerifiedDownload(Context(), native, ten, dest, variant(ten));
  ASSERT_FALSE(many.ok());
  // The message names the address that was refused, /f/payload, inside the prefix that names the
  // one first asked for. Ten requests were already made when it came up.
  EXPECT_EQ(many.error().message(), "install: native_download: download " + ten + ": Get \"" +
                                        srv_.Url("/f/payload") +
                                        "\": install: native_download: too many redirects");
  // A redirect to a host that is not on the list is refused.
  const std::string away = srv_.Url("/away");
  // The count is far below the limit here, so only the host name can cause the refusal, although
  // the target is the same server.
  auto off = VerifiedDownload(Context(), native, away, dest, variant(away));
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message(), "install: native_download: download " + away +
                                       ": Get \"http://localhost:" + std::to_string(srv_.port()) +
                                       "/f/payload\": install: native_download: refusing download from "
                                       "non-allowlisted host \"localhost\"");
  // Both refusals came before a final answer, so no partial file was created and the removed
  // destination did not return.
  EXPECT_TRUE(NamesIn(tmp_.Path()).empty());
}

}  // namespace
}  // namespace hv::install
