// Arbitrary bytes as a document a publisher serves: the first byte picks
// which one, the rest is the body. Documents fetched by a client reach its
// parser the real way, through the client with a transport that answers the
// body; the others go to their parse functions. Parsing must fail cleanly
// or succeed; what a Modrinth pack names as a file never joins to a path
// outside the server directory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/paths.h"
#include "fuzz/support/fuzz_support.h"
#include "install/fabric.h"
#include "install/internal/temurin.h"
#include "install/modrinth.h"
#include "install/mojang.h"
#include "install/paper.h"
#include "net/http.h"

namespace {

using hv::fuzzing::Fail;

// Answers every request with status 200 and the document.
class Answer : public hv::net::Transport {
 public:
  explicit Answer(std::string_view body) : body_(body) {}
  hv::Error RoundTrip(const hv::Context&, const hv::net::Request& req,
                      const hv::net::BodySink& sink) override {
    hv::net::Response head;
    head.status = 200;
    head.url = req.url;
    head.headers.Add("Content-Type", "application/json");
    if (sink.on_head) {
      hv::Error err = sink.on_head(head);
      if (err.Is(hv::net::kErrStopBody)) return {};
      if (err) return err;
    }
    if (sink.on_data && !body_.empty()) {
      hv::Error err = sink.on_data(body_);
      if (err.Is(hv::net::kErrStopBody)) return {};
      return err;
    }
    return {};
  }

 private:
  std::string_view body_;
};

std::shared_ptr<const hv::net::Client> ClientAnswering(std::string_view body) {
  return std::make_shared<const hv::net::Client>(
      hv::net::ClientOptions{.transport = std::make_shared<Answer>(body)});
}

void MojangManifest(const hv::Context& ctx, std::string_view body) {
  hv::install::MojangClient c;
  c.http = ClientAnswering(body);
  c.manifest_url = hv::install::kMojangManifestURL;
  (void)c.Manifest(ctx);
  (void)c.Resolve(ctx, "latest_release");
}

void MojangVersion(const hv::Context& ctx, std::string_view body) {
  hv::install::MojangClient c;
  c.http = ClientAnswering(body);
  c.manifest_url = hv::install::kMojangManifestURL;
  hv::install::ManifestVersion entry{"1.21.4", "release",
                                     "https://piston-meta.mojang.com/v1/packages/abc/1.21.4.json", "x"};
  (void)c.ServerDownloadFor(ctx, entry);
}

void FabricLists(const hv::Context& ctx, std::string_view body) {
  hv::install::FabricClient c;
  c.http = ClientAnswering(body);
  (void)c.ResolveGameVersion(ctx, "");
  (void)c.LatestStable(ctx, "/v2/versions/loader", "loader");
}

void ModrinthIndex(std::string_view body) {
  auto index = hv::install::ParseModpackIndex(body);
  if (!index.ok()) return;
  (void)hv::install::ResolveLoader(index->dependencies);
  const std::filesystem::path root = "/srv/pack";
  for (const auto& f : index->files) {
    auto joined = hv::SecureJoin(root, f.path);
    if (!joined.ok()) continue;
    const std::string rel = joined->lexically_relative(root).generic_string();
    if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../"))
      Fail("a pack file joins to a path outside the server directory", f.path + " -> " + joined->string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const hv::Context ctx;
  switch (data[0] % 8) {
    case 0:
      MojangManifest(ctx, body);
      break;
    case 1:
      MojangVersion(ctx, body);
      break;
    case 2:
      (void)hv::install::internal::PickAdoptiumAsset(body, 21);
      break;
    case 3:
      (void)hv::install::ParsePaperBuilds(body);
      break;
    case 4:
      (void)hv::install::ParsePaperVersions(body);
      break;
    case 5:
      FabricLists(ctx, body);
      break;
    case 6:
      if (auto v = hv::install::ParseModrinthVersion(body); v.ok()) (void)hv::install::PrimaryMrpackFile(*v);
      break;
    default:
      ModrinthIndex(body);
      break;
  }
  return 0;
}
