// Test support for the relay tests: a loopback publisher of frp archives,
// releases pinned to the test archive, a log that keeps its lines, and
// archives made by GNU tar.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "fake_frp_pin.h"
#include "relay/download.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace hv::relay::testkit {

// Serves `body()` at every path under /v<version>/ and counts requests.
class Publisher {
 public:
  Publisher() {
    server_.Server().Get(R"(/v[^/]+/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      if (status_ != 200) {
        res.status = status_;
        return;
      }
      res.set_content(body_, "application/gzip");
    });
    server_.Start();
  }
  void Serve(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    status_ = status;
  }
  int requests() const { return requests_; }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::string Base() const { return server_.Base(); }

 private:
  testing::LoopbackServer server_;
  std::mutex mu_;
  std::string body_;
  int status_ = 200;
  std::vector<std::string> paths_;
  std::atomic<int> requests_{0};
};

// The build's release for this platform, from `base` and pinned to the
// stand-in archive (its digest comes from the test build).
inline FrpRelease TestRelease(const std::string& base) {
  FrpRelease r = PinnedFrpRelease();
  r.base_url = base;
  r.sha256 = HV_FAKE_FRP_SHA256;
  return r;
}

inline std::string FakeArchive() { return testing::FileText(HV_FAKE_FRP_ARCHIVE); }

// Lines of a logger, kept for the test to read.
class LogLines {
 public:
  log::Logger Logger() {
    return log::Logger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines holding every one of `parts`.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> parts) {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A gzip-compressed tar of `files` (relative name -> content, all 0755)
// made by GNU tar; returns its bytes.
inline std::string MakeTarGz(const std::vector<std::pair<std::string, std::string>>& files) {
  testing::TempDir dir;
  for (const auto& [name, content] : files) {
    testing::PutFile(dir / ("tree/" + name), content);
    std::filesystem::permissions(dir / ("tree/" + name), static_cast<std::filesystem::perms>(0755));
  }
  std::filesystem::create_directories(dir / "tree");
  auto r = testing::Run({HV_TAR, "-czf", (dir / "a.tar.gz").string(), "-C", (dir / "tree").string(), "."});
  EXPECT_EQ(r.status, 0) << r.err;
  return testing::FileText(dir / "a.tar.gz");
}

using testing::Eventually;

// Names of the entries of `dir`.
inline std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace hv::relay::testkit
