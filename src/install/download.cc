#include "install/download.h"

#include <system_error>

#include "core/file.h"
#include "core/format.h"
#include "install/archive.h"
#include "install/fsstage.h"

namespace hv::install {

namespace fs = std::filesystem;

Result<std::string> fetchJSON(const Context& ctx, const net::Client& http, const std::string& url,
                              uint64_t cap, const net::Headers& headers) {
  net::Request req;
  req.url = url;
  req.headers = headers;
  std::string body;
  net::BodySink sink;
  // The body of an error status is of no interest.
  sink.on_head = [](const net::Response& r) { return r.status == 200 ? Error() : net::ErrStopBody; };
  sink.on_data = [&](std::string_view chunk) -> Error {
    const uint64_t room = cap - body.size();
    if (chunk.size() >= room) {
      body.append(chunk.substr(0, static_cast<size_t>(room)));
      return net::ErrStopBody;
    }
    body.append(chunk);
    return {};
  };
  if (cap == 0) sink.on_head = [](const net::Response&) { return net::ErrStopBody; };
  auto resp = http.send(ctx, std::move(req), sink);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return errorf("unexpected status {} for {}", resp->status, url);
  return body;
}

Result<bool> fileMatchesDigest(const fs::path& path, DigestAlgo algo, std::string_view expected) {
  auto hex = file_digest_hex(path, algo);
  if (!hex.ok()) return hex.error();
  return !expected.empty() && net::equal_fold(*hex, expected);
}

Result<bool> fileMatchesSHA1(const fs::path& path, std::string_view expected) {
  return fileMatchesDigest(path, DigestAlgo::Sha1, expected);
}
Result<bool> fileMatchesSHA256(const fs::path& path, std::string_view expected) {
  return fileMatchesDigest(path, DigestAlgo::Sha256, expected);
}
Result<bool> fileMatchesSHA512(const fs::path& path, std::string_view expected) {
  return fileMatchesDigest(path, DigestAlgo::Sha512, expected);
}

Result<DownloadResult> verifiedDownload(const Context& ctx, const net::Client& http, const std::string& url,
                                        const fs::path& dest, const DownloadVariant& v) {
  const DownloadWords& w = v.words;
  if (v.require_digest && v.expected_digest.empty()) return w.no_digest();
  const fs::path dir = dest.parent_path();
  if (v.dir_before_request && !dir.empty()) {
    if (Error e = make_dirs(dir)) return w.early_dir(e);
  }
  if (v.reuse && v.digest) {
    // An unreadable file is simply not a match.
    auto same = fileMatchesDigest(dest, *v.digest, v.expected_digest);
    if (same.ok() && *same) {
      DownloadResult r;
      r.reused = true;
      r.digest = net::ascii_lower(v.expected_digest);
      return r;
    }
  }

  std::optional<Hasher> hasher;
  if (v.digest) hasher.emplace(*v.digest);
  OutFile partial;
  fs::path partial_path;
  uint64_t received = 0;
  // What may be read: the cap, plus one byte to notice that it was passed.
  const uint64_t read_limit = !v.cap ? UINT64_MAX : (v.cap_is_error ? *v.cap + 1 : *v.cap);
  Error sink_error;

  net::BodySink sink;
  sink.on_head = [&](const net::Response& r) -> Error {
    if (r.status != 200) return net::ErrStopBody;
    if (!v.dir_before_request && !dir.empty()) {
      if (Error e = make_dirs(dir)) return sink_error = w.target_dir(e);
    }
    auto f = createPartial(dest);
    if (!f.ok()) return sink_error = w.partial(f.error());
    partial = std::move(f).value();
    partial_path = partial.path();
    return read_limit == 0 ? net::ErrStopBody : Error();
  };
  sink.on_data = [&](std::string_view chunk) -> Error {
    bool last = false;
    if (chunk.size() >= read_limit - received) {
      chunk = chunk.substr(0, static_cast<size_t>(read_limit - received));
      last = true;
    }
    if (Error e = partial.write(chunk)) return sink_error = w.transport(e);
    if (hasher) hasher->update(chunk);
    received += chunk.size();
    return last ? net::ErrStopBody : Error();
  };

  auto fail = [&](Error e) -> Error {
    if (partial.is_open()) (void)partial.close();
    if (!partial_path.empty()) removeQuietly(partial_path);
    return e;
  };

  net::Request req;
  req.url = url;
  req.headers = v.headers;
  auto resp = http.send(ctx, std::move(req), sink);
  if (!resp.ok()) {
    if (sink_error && resp.error() == sink_error) return fail(resp.error());
    return fail(w.transport(resp.error()));
  }
  if (resp->status != 200) return fail(w.status(resp->status));

  if (v.cap && v.cap_is_error && received > *v.cap) return fail(w.cap_exceeded(*v.cap));
  if (v.size > 0 && received != static_cast<uint64_t>(v.size)) return fail(w.size(received, v.size));
  if (v.refuse_empty && received == 0) return fail(w.empty());
  DownloadResult result;
  result.bytes = received;
  if (hasher) {
    result.digest = hasher->hex();
    if (v.expected_digest.empty() || !net::equal_fold(result.digest, v.expected_digest)) {
      return fail(w.digest(result.digest, v.expected_digest));
    }
  }
  if (Error e = partial.close()) return fail(w.close(e));
  if (v.extra_check) {
    if (Error e = v.extra_check(partial_path)) return fail(w.extra(e));
  }
  std::error_code ec;
  fs::rename(partial_path, dest, ec);
  if (ec) {
    return fail(
        w.finalize(Error("rename " + partial_path.string() + " " + dest.string() + ": " + ec.message())));
  }
  return result;
}

// --- Variants --------------------------------------------------------------

namespace {

std::function<Error(const Error&)> prefix(std::string p) {
  return [p = std::move(p)](const Error& e) { return wrap(e, p); };
}

// The words every variant shares unless it has its own.
DownloadWords common_words(const std::string& download_prefix, const std::string& status_prefix) {
  DownloadWords w;
  w.transport = prefix(download_prefix);
  w.status = [status_prefix](int status) { return errorf("{}unexpected status {}", status_prefix, status); };
  w.target_dir = prefix("install: create target dir: ");
  w.partial = prefix("install: create partial file: ");
  w.close = prefix("install: close partial file: ");
  return w;
}

}  // namespace

DownloadVariant serverJarDownload(std::string sha1, int64_t size) {
  DownloadVariant v;
  v.digest = DigestAlgo::Sha1;
  v.expected_digest = std::move(sha1);
  v.reuse = true;
  v.size = size;
  v.words = common_words("install: download server jar: ", "install: download server jar: ");
  v.words.size = [](uint64_t got, int64_t want) {
    return errorf("install: server jar size mismatch: got {} bytes, manifest says {}", got, want);
  };
  v.words.digest = [](const std::string& got, const std::string& want) {
    return errorf("install: server jar sha1 mismatch: got {}, manifest says {}", got, want);
  };
  v.words.finalize = prefix("install: finalize server jar: ");
  return v;
}

DownloadVariant paperJarDownload(std::string sha256) {
  DownloadVariant v;
  v.digest = DigestAlgo::Sha256;
  v.expected_digest = std::move(sha256);
  v.require_digest = true;
  v.reuse = true;
  v.words = common_words("install: download paper jar: ", "install: download paper jar: ");
  v.words.no_digest = [] { return Error("install: refusing unverifiable Paper download (no sha256)"); };
  v.words.digest = [](const std::string& got, const std::string& want) {
    return errorf("install: paper jar sha256 mismatch: got {}, api says {}", got, want);
  };
  v.words.finalize = prefix("install: finalize paper jar: ");
  return v;
}

DownloadVariant fabricLauncherDownload() {
  DownloadVariant v;
  v.cap = kFabricLauncherCap;
  v.refuse_empty = true;
  v.extra_check = [](const fs::path& p) { return validateZip(p); };
  v.words = common_words("install: download fabric launcher: ", "install: download fabric launcher: ");
  v.words.empty = [] { return Error("install: fabric launcher download was empty"); };
  v.words.extra = prefix("install: fabric launcher is not a valid jar: ");
  v.words.finalize = prefix("install: finalize fabric launcher: ");
  return v;
}

DownloadVariant modrinthDownload(std::string label, std::string sha512, uint64_t cap) {
  DownloadVariant v;
  v.digest = DigestAlgo::Sha512;
  v.expected_digest = std::move(sha512);
  v.require_digest = true;
  v.reuse = true;
  v.cap = cap;
  v.words = common_words("install: download " + label + ": ", "install: download " + label + ": ");
  v.words.no_digest = [label] {
    return Error("install: refusing unverifiable " + label + " download (no sha512)");
  };
  v.words.digest = [label](const std::string& got, const std::string& want) {
    return errorf("install: {} sha512 mismatch: got {}, want {}", label, got, want);
  };
  v.words.finalize = prefix("install: finalize " + label + ": ");
  return v;
}

DownloadVariant runtimeZipDownload(std::string release, std::string sha256, int64_t size) {
  DownloadVariant v;
  v.digest = DigestAlgo::Sha256;
  v.expected_digest = std::move(sha256);
  v.require_digest = true;
  v.dir_before_request = true;
  v.reuse = true;
  v.size = size;
  v.words = common_words("install: download runtime " + release + ": ",
                         "install: download runtime " + release + ": ");
  v.words.no_digest = [release] {
    return Error("install: runtime asset " + release + " has no sha256; refusing unverifiable download");
  };
  v.words.early_dir = prefix("install: create runtimes dir: ");
  v.words.size = [release](uint64_t got, int64_t want) {
    return errorf("install: runtime {} size mismatch: got {} bytes, source says {}", release, got, want);
  };
  v.words.digest = [release](const std::string& got, const std::string& want) {
    return errorf("install: runtime {} sha256 mismatch: got {}, source says {}", release, got, want);
  };
  v.words.finalize = prefix("install: finalize runtime zip: ");
  return v;
}

DownloadVariant nativeArchiveDownload(std::string url, std::string sha256, int64_t size) {
  DownloadVariant v;
  v.digest = DigestAlgo::Sha256;
  v.expected_digest = std::move(sha256);
  v.require_digest = true;
  v.dir_before_request = true;
  v.reuse = true;
  v.cap = kNativeDownloadCap;
  v.cap_is_error = true;
  v.size = size;
  const std::string p = "install: native_download: ";
  v.words = common_words(p + "download " + url + ": ", p + "download " + url + ": ");
  v.words.no_digest = [url] {
    return Error("install: native_download: asset " + quote(url) +
                 " has no sha256; refusing unverifiable download");
  };
  v.words.early_dir = prefix(p + "create download dir: ");
  v.words.partial = prefix(p + "create partial file: ");
  v.words.close = prefix(p + "close partial file: ");
  v.words.cap_exceeded = [url](uint64_t cap) {
    return errorf("install: native_download: {} exceeds the {}-byte download cap", url, cap);
  };
  v.words.size = [url](uint64_t got, int64_t want) {
    return errorf("install: native_download: {} size mismatch: got {} bytes, recipe says {}", url, got, want);
  };
  v.words.digest = [url](const std::string& got, const std::string& want) {
    return errorf("install: native_download: {} sha256 mismatch: got {}, recipe says {}", url, got, want);
  };
  v.words.finalize = prefix(p + "finalize archive: ");
  return v;
}

DownloadVariant steamBootstrapDownload() {
  DownloadVariant v;
  v.dir_before_request = true;
  v.cap = kSteamBootstrapCap;
  const std::string p = "install: ensure_steamcmd: ";
  v.words = common_words(p + "download bootstrap: ", p + "download bootstrap: ");
  v.words.early_dir = prefix(p + "create cache dir: ");
  v.words.partial = prefix(p + "create partial file: ");
  v.words.close = prefix(p + "close partial file: ");
  v.words.finalize = prefix(p + "finalize bootstrap zip: ");
  return v;
}

net::RedirectHook nativeRedirectRule(HostList allow) {
  return [allow = std::move(allow)](const net::Request& next, int requests_made) -> Error {
    if (requests_made >= 10) return Error("install: native_download: too many redirects");
    auto url = net::parse_url(next.url);
    return checkAllowedHost(url.ok() ? &*url : nullptr, allow);
  };
}

}  // namespace hv::install
