// The agent's own release host on loopback, over HTTPS with a test
// certificate authority: a release manifest at /manifest.json and packages
// at /pkg/<name>, with a count of every request so that tests can tell a
// reuse from a download.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "support/tls_server.h"

namespace hv::fakepub {

class UpdatePublisher {
 public:
  explicit UpdatePublisher(const testing::TestCA& ca) : tls_(ca) {
    tls_.Server().Get("/manifest.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_[req.path];
      res.set_content(manifest_, "application/json");
    });
    tls_.Server().Get("/pkg/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_[req.path];
      auto it = packages_.find(req.matches[1].str());
      if (it == packages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/vnd.debian.binary-package");
    });
    tls_.Start();
  }

  // Offers `version` on the stable channel to every device, as the package
  // `bytes` served under /pkg/<file>.
  void Offer(const std::string& version, const std::string& file, const std::string& bytes,
             const std::string& notes_url = "") {
    nlohmann::json release = {{"version", version},
                              {"sha256", DigestHex(DigestAlgo::kSha256, bytes)},
                              {"url", Url("/pkg/" + file)},
                              {"size", bytes.size()},
                              {"rollout_pct", 100}};
    if (!notes_url.empty()) release["notes_url"] = notes_url;
    std::lock_guard lock(mu_);
    packages_[file] = bytes;
    manifest_ = nlohmann::json{{"schema_version", 1}, {"channels", {{"stable", release}}}}.dump();
  }

  int Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return requests_[path];
  }
  std::string Url(const std::string& path) const { return tls_.Url(path); }

 private:
  std::mutex mu_;
  std::string manifest_ = R"({"schema_version":1,"channels":{}})";
  std::map<std::string, std::string> packages_;
  std::map<std::string, int> requests_;
  testing::TlsLoopbackServer tls_;
};

}  // namespace hv::fakepub
