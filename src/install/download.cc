/*
 * Fetches small documents into memory and larger files onto disk, the latter through a partial
 * file that takes the final name once its checks pass. VerifiedDownload drives one
 * PartialDownload: its sink creates the partial file on a 200 answer, then writes, hashes and
 * counts the body as it streams; Check judges the totals, and Finalize closes and renames.
 * Failures from the request onward go through Discard, which removes the partial file. A
 * DownloadVariant decides which checks run and how failures read, and the factory functions fill
 * one in per kind of download. Progress travels through a thread-local pointer set by
 * DownloadProgressScope.
 */
#include "install/download.h"

#include <charconv>
#include <optional>
#include <system_error>

#include "core/cleanup.h"
#include "core/errorf.h"
#include "core/file.h"
#include "core/format.h"
#include "core/strings.h"
#include "install/archive.h"
#include "install/fsstage.h"
#include "net/url.h"

namespace hv::install {

namespace fs = std::filesystem;

Result<std::string> FetchJson(const Context& ctx, const net::Client& http, const std::string& url,
                              uint64_t cap, const net::Headers& headers) {
  // The sink below writes into locals of this call by reference, so it is usable only while Send
  // runs.
  net::Request req;
  req.url = url;
  req.headers = headers;
  std::string body;
  net::BodySink sink;
  // The body of an error status is of no interest.
  sink.on_head = [](const net::Response& r) { return r.status == 200 ? Error() : net::kErrStopBody; };
  sink.on_data = [&](std::string_view chunk) -> Error {
    // Cannot wrap around: the body stays shorter than the cap until the branch below fills it, and
    // that branch stops the stream.
    const uint64_t room = cap - body.size();
    // With a cap of 5000 and 4000 bytes held, room is 1000: a chunk of 1000 or more is cut to 1000
    // and ends the read. Equality stops too, so a document of exactly the cap is returned whole
    // without waiting for more.
    if (chunk.size() >= room) {
      body.append(chunk.substr(0, static_cast<size_t>(room)));
      return net::kErrStopBody;
    }
    body.append(chunk);
    return {};
  };
  // With no room at all the body is stopped at the head, whatever the status; the status is still
  // judged after Send.
  if (cap == 0) sink.on_head = [](const net::Response&) { return net::kErrStopBody; };
  auto resp = http.Send(ctx, std::move(req), sink);
  if (!resp.ok()) return resp.error();
  // A body stopped by the sink comes back from Send as an ordinary response, so a refused status
  // is reported here and not as a transport error.
  if (resp->status != 200) return Errorf("unexpected status {} for {}", resp->status, url);
  return body;
}

Result<bool> FileMatchesDigest(const fs::path& path, DigestAlgo algo, std::string_view expected) {
  auto hex = FileDigestHex(path, algo);
  // The file is hashed before `expected` is looked at, so a missing file is an error even when
  // `expected` is empty.
  if (!hex.ok()) return hex.error();
  return !expected.empty() && EqualsIgnoreCase(*hex, expected);
}

Result<bool> FileMatchesSha1(const fs::path& path, std::string_view expected) {
  return FileMatchesDigest(path, DigestAlgo::kSha1, expected);
}
Result<bool> FileMatchesSha256(const fs::path& path, std::string_view expected) {
  return FileMatchesDigest(path, DigestAlgo::kSha256, expected);
}
Result<bool> FileMatchesSha512(const fs::path& path, std::string_view expected) {
  return FileMatchesDigest(path, DigestAlgo::kSha512, expected);
}

namespace {

// The progress observer of this thread's downloads, if a scope set one.
thread_local const DownloadProgressFunc* current_progress = nullptr;

// The expected length of a body: the published size, else what the answer
// declares, else 0.
uint64_t ExpectedBytes(const net::Response& r, const DownloadVariant& v) {
  // The published size wins over the header, so a server that declares another length does not
  // change the total shown.
  if (v.size > 0) return static_cast<uint64_t>(v.size);
  const std::string declared = r.headers.Get("Content-Length");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
  // The whole header must be a number that fits: "5000" gives 5000, while "5000x", an absent
  // header or an overflowing value gives 0, meaning unknown.
  return ec == std::errc() && end == declared.data() + declared.size() ? n : 0;
}

// What a download is called in its progress: the file's name as published
// (the last element of the answering URL's path) when it looks like one,
// else the destination's name.
std::string ShownName(const net::Response& r, const fs::path& dest) {
  if (auto url = net::ParseUrl(r.url); url.ok()) {
    // Without a slash rfind yields npos, and npos + 1 wraps to 0, so the whole path is taken.
    const std::string last = url->path.substr(url->path.rfind('/') + 1);
    const std::size_t dot = last.find('.');
    // "/f/server.jar" gives "server.jar" with its dot at 6. "/truncated" has no dot, and a name
    // that starts with its dot has it at 0, so both fall back to the destination's name.
    if (dot != std::string::npos && dot > 0) return last;
  }
  return dest.filename().string();
}

}  // namespace

DownloadProgressScope::DownloadProgressScope(DownloadProgressFunc fn)
    : fn_(std::move(fn)), outer_(current_progress) {
  // The address of a member is published, so the scope must stay where it was built, which is why
  // copying is deleted. Scopes must end on their own thread in reverse order, or the pointer would
  // outlive its function.
  current_progress = &fn_;
}

DownloadProgressScope::~DownloadProgressScope() { current_progress = outer_; }

namespace {

// A file already at `dest` with the expected digest, when the variant
// allows its reuse. An unreadable file is simply not a match.
std::optional<DownloadResult> ReusableFile(const fs::path& dest, const DownloadVariant& v) {
  // A variant without a digest has nothing to recognise a file by, so it is fetched anew even if
  // `reuse` is set.
  if (!v.reuse || !v.digest) return std::nullopt;
  auto same = FileMatchesDigest(dest, *v.digest, v.expected_digest);
  if (!same.ok() || !*same) return std::nullopt;
  DownloadResult r;
  r.reused = true;
  // The caller may pass upper-case hex; lower-casing gives a reused result the same form as a
  // fetched one. `bytes` stays 0, since nothing was received.
  r.digest = AsciiStrToLower(v.expected_digest);
  return r;
}

// The body of one download on its way into a partial file beside `dest`,
// hashed on a thread of its own as it arrives and cut at the variant's cap.
class PartialDownload {
 public:
  // Keeps a reference to the variant, which must therefore outlive this object. The extra byte in
  // the limit tells a body of exactly the cap from a longer one: with a cap of 8192 the limit is
  // 8193, and a count of 8193 proves the excess.
  PartialDownload(const fs::path& dest, const DownloadVariant& v)
      : dest_(dest),
        dir_(dest.parent_path()),
        v_(v),
        // What may be read: the cap, plus one byte to notice that it was passed.
        read_limit_(!v.cap ? UINT64_MAX : (v.cap_is_error ? *v.cap + 1 : *v.cap)) {
    if (v.digest) hasher_.emplace(*v.digest);
  }

  // The sink that feeds this download; it lives no longer than this object.
  net::BodySink Sink() {
    net::BodySink sink;
    sink.on_head = [this](const net::Response& r) { return OnHead(r); };
    sink.on_data = [this](std::string_view chunk) { return OnData(chunk); };
    return sink;
  }

  // Tells the observer, if one listens and the body began, that this
  // download is over.
  void ReportFinished() {
    // `started_` is set when the first report goes out, so a refused status or a failed partial
    // file yields no closing report. Clearing it afterwards keeps the closing report single.
    if (progress_ == nullptr || !started_) return;
    progress_state_.finished = true;
    (*progress_)(progress_state_);
    started_ = false;
  }

  // The error the sink gave the client, if any (reported unchanged).
  const Error& sink_error() const { return sink_error_; }
  uint64_t received() const { return received_; }

  // The checks of the whole body: cap, size, emptiness and digest.
  Result<DownloadResult> Check() {
    const DownloadWords& w = v_.words;
    // Cap and size come before the digest, so an overlong or short body is named as such and not
    // as a digest mismatch. Each word called here must have been set by a variant that enables its
    // check, as calling an empty std::function throws.
    if (v_.cap && v_.cap_is_error && received_ > *v_.cap) return w.cap_exceeded(*v_.cap);
    if (v_.size > 0 && received_ != static_cast<uint64_t>(v_.size)) return w.size(received_, v_.size);
    if (v_.refuse_empty && received_ == 0) return w.empty();
    DownloadResult result;
    result.bytes = received_;
    if (hasher_) {
      result.digest = hasher_->Hex();
      // An empty expected digest fails here even where the variant did not refuse it beforehand.
      if (v_.expected_digest.empty() || !EqualsIgnoreCase(result.digest, v_.expected_digest)) {
        return w.digest(result.digest, v_.expected_digest);
      }
    }
    return result;
  }

  // Closes the partial file, runs the variant's extra check and renames it
  // to `dest`.
  Error Finalize() {
    const DownloadWords& w = v_.words;
    // Closing comes first, so that a failure to finish writing is caught before the rename and the
    // extra check opens a complete file.
    if (Error e = partial_.Close()) return w.close(e);
    if (v_.extra_check) {
      if (Error e = v_.extra_check(partial_path_)) return w.extra(e);
    }
    std::error_code ec;
    // The partial file lies beside the destination, so the rename stays within one directory and
    // replaces an earlier file in one step instead of copying over it.
    fs::rename(partial_path_, dest_, ec);
    if (ec) {
      return w.finalize(
          Error("rename " + partial_path_.string() + " " + dest_.string() + ": " + ec.message()));
    }
    return Error();
  }

  // Removes what was written and answers `e`.
  Error Discard(Error e) {
    // Closed before removal, because Windows generally refuses to delete an open file. The path is
    // still empty if no partial file was created, and then there is nothing to remove.
    if (partial_.IsOpen()) (void)partial_.Close();
    if (!partial_path_.empty()) RemoveQuietly(partial_path_);
    return e;
  }

 private:
  Error OnHead(const net::Response& r) {
    // Returning before any directory or file is made keeps a refused status from touching the disk
    // here.
    if (r.status != 200) return net::kErrStopBody;
    if (!v_.dir_before_request && !dir_.empty()) {
      // The worded error is stored as well as returned, so that VerifiedDownload can recognise it
      // when the client hands it back.
      if (Error e = MakeDirs(dir_)) return sink_error_ = v_.words.target_dir(e);
    }
    auto f = CreatePartial(dest_);
    if (!f.ok()) return sink_error_ = v_.words.partial(f.error());
    partial_ = std::move(f).value();
    partial_path_ = partial_.path();
    if (progress_ != nullptr) {
      progress_state_ = {
          .name = ShownName(r, dest_), .done = 0, .total = ExpectedBytes(r, v_), .finished = false};
      started_ = true;
      (*progress_)(progress_state_);
    }
    // A cap of 0 ends the read here, after the empty partial file exists, so the later steps still
    // have a file to close and rename.
    return read_limit_ == 0 ? net::kErrStopBody : Error();
  }

  Error OnData(std::string_view chunk) {
    bool last = false;
    // The subtraction cannot wrap, since chunks are cut to what is left and the stream stops at
    // the limit. With a limit of 4096 and 4000 received, a chunk of 200 is cut to 96 and marked
    // last.
    if (chunk.size() >= read_limit_ - received_) {
      chunk = chunk.substr(0, static_cast<size_t>(read_limit_ - received_));
      last = true;
    }
    if (Error e = partial_.Write(chunk)) return sink_error_ = v_.words.transport(e);
    // Hashing follows the write and uses the cut chunk, so digest, file and count describe the
    // same bytes.
    if (hasher_) hasher_->Update(chunk);
    received_ += chunk.size();
    if (started_) {
      progress_state_.done = received_;
      (*progress_)(progress_state_);
    }
    return last ? net::kErrStopBody : Error();
  }

  const fs::path dest_;
  const fs::path dir_;
  const DownloadVariant& v_;
  const uint64_t read_limit_;
  std::optional<HasherThread> hasher_;  // hashes while the next bytes arrive
  OutFile partial_;
  fs::path partial_path_;
  uint64_t received_ = 0;
  Error sink_error_;
  // Read once at construction, on the thread that starts the download; the scope must outlive this
  // object.
  const DownloadProgressFunc* progress_ = current_progress;
  DownloadProgress progress_state_;
  bool started_ = false;
};

}  // namespace

Result<DownloadResult> VerifiedDownload(const Context& ctx, const net::Client& http, const std::string& url,
                                        const fs::path& dest, const DownloadVariant& v) {
  const DownloadWords& w = v.words;
  // The refusal precedes directory creation, reuse and the request, so it leaves no trace on disk
  // or network.
  if (v.require_digest && v.expected_digest.empty()) return w.no_digest();
  const fs::path dir = dest.parent_path();
  if (v.dir_before_request && !dir.empty()) {
    if (Error e = MakeDirs(dir)) return w.early_dir(e);
  }
  if (std::optional<DownloadResult> reused = ReusableFile(dest, v)) return *reused;

  PartialDownload download(dest, v);
  // Declared after `download`, so it runs first on return, while the object still exists. The
  // return value is already built by then, so the closing report follows the rename or the
  // removal.
  Cleanup report_end([&download] { download.ReportFinished(); });
  net::Request req;
  req.url = url;
  req.headers = v.headers;
  auto resp = http.Send(ctx, std::move(req), download.Sink());
  if (!resp.ok()) {
    // An error raised by the sink already carries its own words; wrapping it again would blame the
    // transport for, say, a directory that could not be made.
    if (download.sink_error() && resp.error() == download.sink_error()) return download.Discard(resp.error());
    return download.Discard(w.transport(resp.error()));
  }
  if (resp->status != 200) return download.Discard(w.status(resp->status));
  Result<DownloadResult> result = download.Check();
  if (!result.ok()) return download.Discard(result.error());
  if (Error e = download.Finalize()) return download.Discard(e);
  return result;
}

// --- Variants --------------------------------------------------------------

namespace {

// The returned function owns its prefix, because variants outlive the strings they are built from.
// Wrapping keeps the cause, so a cancelled download can still be recognised with Is.
std::function<Error(const Error&)> Prefix(std::string p) {
  return [p = std::move(p)](const Error& e) { return Wrap(e, p); };
}

// The words every variant shares unless it has its own.
DownloadWords CommonWords(const std::string& download_prefix, const std::string& status_prefix) {
  // Sets no words for the checks a variant turns on by itself (digest, size, cap, emptiness, extra
  // check, early directory), nor for the final rename. A variant that enables one must supply its
  // words.
  DownloadWords w;
  w.transport = Prefix(download_prefix);
  w.status = [status_prefix](int status) { return Errorf("{}unexpected status {}", status_prefix, status); };
  w.target_dir = Prefix("install: create target dir: ");
  w.partial = Prefix("install: create partial file: ");
  w.close = Prefix("install: close partial file: ");
  return w;
}

}  // namespace

// An empty `sha1` is not refused up front: the body is fetched and then fails the digest
// comparison. A `size` of 0 skips the size check.
DownloadVariant ServerJarDownload(std::string sha1, int64_t size) {
  DownloadVariant v;
  v.digest = DigestAlgo::kSha1;
  v.expected_digest = std::move(sha1);
  v.reuse = true;
  v.size = size;
  v.words = CommonWords("install: download server jar: ", "install: download server jar: ");
  v.words.size = [](uint64_t got, int64_t want) {
    return Errorf("install: server jar size mismatch: got {} bytes, manifest says {}", got, want);
  };
  v.words.digest = [](const std::string& got, const std::string& want) {
    return Errorf("install: server jar sha1 mismatch: got {}, manifest says {}", got, want);
  };
  v.words.finalize = Prefix("install: finalize server jar: ");
  return v;
}

DownloadVariant PaperJarDownload(std::string sha256) {
  DownloadVariant v;
  v.digest = DigestAlgo::kSha256;
  v.expected_digest = std::move(sha256);
  v.require_digest = true;
  v.reuse = true;
  v.words = CommonWords("install: download paper jar: ", "install: download paper jar: ");
  v.words.no_digest = [] { return Error("install: refusing unverifiable Paper download (no sha256)"); };
  v.words.digest = [](const std::string& got, const std::string& want) {
    return Errorf("install: paper jar sha256 mismatch: got {}, api says {}", got, want);
  };
  v.words.finalize = Prefix("install: finalize paper jar: ");
  return v;
}

// With no digest there is no reuse, so each call fetches. The cap cuts silently, and the archive
// check then runs on what was kept.
DownloadVariant FabricLauncherDownload() {
  DownloadVariant v;
  v.cap = kFabricLauncherCap;
  v.refuse_empty = true;
  v.extra_check = [](const fs::path& p) { return ValidateZip(p); };
  v.words = CommonWords("install: download fabric launcher: ", "install: download fabric launcher: ");
  v.words.empty = [] { return Error("install: fabric launcher download was empty"); };
  v.words.extra = Prefix("install: fabric launcher is not a valid jar: ");
  v.words.finalize = Prefix("install: finalize fabric launcher: ");
  return v;
}

DownloadVariant ModrinthDownload(std::string label, std::string sha512, uint64_t cap) {
  DownloadVariant v;
  v.digest = DigestAlgo::kSha512;
  v.expected_digest = std::move(sha512);
  v.require_digest = true;
  v.reuse = true;
  v.cap = cap;
  v.words = CommonWords("install: download " + label + ": ", "install: download " + label + ": ");
  // The label is captured by value, as these functions are called long after the factory has
  // returned.
  v.words.no_digest = [label] {
    return Error("install: refusing unverifiable " + label + " download (no sha512)");
  };
  v.words.digest = [label](const std::string& got, const std::string& want) {
    return Errorf("install: {} sha512 mismatch: got {}, want {}", label, got, want);
  };
  v.words.finalize = Prefix("install: finalize " + label + ": ");
  return v;
}

// The size is judged before the digest, and 0 leaves the digest alone to decide.
DownloadVariant RuntimeZipDownload(std::string release, std::string sha256, int64_t size) {
  DownloadVariant v;
  v.digest = DigestAlgo::kSha256;
  v.expected_digest = std::move(sha256);
  v.require_digest = true;
  v.dir_before_request = true;
  v.reuse = true;
  v.size = size;
  v.words = CommonWords("install: download runtime " + release + ": ",
                        "install: download runtime " + release + ": ");
  v.words.no_digest = [release] {
    return Error("install: runtime asset " + release + " has no sha256; refusing unverifiable download");
  };
  v.words.early_dir = Prefix("install: create runtimes dir: ");
  v.words.size = [release](uint64_t got, int64_t want) {
    return Errorf("install: runtime {} size mismatch: got {} bytes, source says {}", release, got, want);
  };
  v.words.digest = [release](const std::string& got, const std::string& want) {
    return Errorf("install: runtime {} sha256 mismatch: got {}, source says {}", release, got, want);
  };
  v.words.finalize = Prefix("install: finalize runtime zip: ");
  return v;
}

DownloadVariant NativeArchiveDownload(std::string url, std::string sha256, int64_t size) {
  DownloadVariant v;
  v.digest = DigestAlgo::kSha256;
  v.expected_digest = std::move(sha256);
  v.require_digest = true;
  v.dir_before_request = true;
  v.reuse = true;
  v.cap = kNativeDownloadCap;
  // Turns the silent cut into a failure of its own; without it an oversized archive would show up
  // as a size or digest mismatch.
  v.cap_is_error = true;
  v.size = size;
  const std::string p = "install: native_download: ";
  v.words = CommonWords(p + "download " + url + ": ", p + "download " + url + ": ");
  v.words.no_digest = [url] {
    return Error("install: native_download: asset " + Quote(url) +
                 " has no sha256; refusing unverifiable download");
  };
  v.words.early_dir = Prefix(p + "create download dir: ");
  // Replaces the shared wording so that these messages carry the native_download prefix too. The
  // shared target_dir words stay, but are not reached while the directory is made before the
  // request.
  v.words.partial = Prefix(p + "create partial file: ");
  v.words.close = Prefix(p + "close partial file: ");
  v.words.cap_exceeded = [url](uint64_t cap) {
    return Errorf("install: native_download: {} exceeds the {}-byte download cap", url, cap);
  };
  v.words.size = [url](uint64_t got, int64_t want) {
    return Errorf("install: native_download: {} size mismatch: got {} bytes, recipe says {}", url, got, want);
  };
  v.words.digest = [url](const std::string& got, const std::string& want) {
    return Errorf("install: native_download: {} sha256 mismatch: got {}, recipe says {}", url, got, want);
  };
  v.words.finalize = Prefix(p + "finalize archive: ");
  return v;
}

DownloadVariant SteamBootstrapDownload() {
  DownloadVariant v;
  v.dir_before_request = true;
  v.cap = kSteamBootstrapCap;
  const std::string p = "install: ensure_steamcmd: ";
  v.words = CommonWords(p + "download bootstrap: ", p + "download bootstrap: ");
  v.words.early_dir = Prefix(p + "create cache dir: ");
  v.words.partial = Prefix(p + "create partial file: ");
  v.words.close = Prefix(p + "close partial file: ");
  v.words.finalize = Prefix(p + "finalize bootstrap zip: ");
  return v;
}

net::RedirectHook NativeRedirectRule(HostList allow) {
  return [allow = std::move(allow)](const net::Request& next, int requests_made) -> Error {
    // Nine requests made lets the tenth go out; ten made refuses the next. The count is tested
    // before the host, so a chain that is too long is reported as that wherever it points.
    if (requests_made >= 10) return Error("install: native_download: too many redirects");
    auto url = net::ParseUrl(next.url);
    // A target that does not parse is handed on as a null pointer, leaving the verdict to
    // CheckAllowedHost.
    return CheckAllowedHost(url.ok() ? &*url : nullptr, allow);
  };
}

}  // namespace hv::install
