/*
 * Puts files and whole directory trees in place by way of temporary names. OutFile wraps a C
 * stream and CreatePartial opens one under a fresh name beside its destination. StagedReplace
 * unpacks an archive into a sibling directory, checks and marks the tree there, and only then
 * removes the old target and renames the new tree over. The three stage builders at the end only
 * fill in the description and error wording that StagedReplace works from.
 */
#include "install/fsstage.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"
#include "install/archive.h"

namespace hv::install {

namespace fs = std::filesystem;

namespace {

Error OsError(std::string_view op, const fs::path& p, int err) {
  return Error(std::string(op) + " " + p.string() + ": " + std::strerror(err));
}

// One generator per thread needs no lock. The remainder keeps the suffix at ten digits or fewer,
// without zero padding.
std::string RandomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10'000'000'000ULL);
}

Error FsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return Error(std::string(op) + " " + p.string() + ": " + ec.message());
}

// A path that doesn't exist is no error for remove_all, so a first install with no old target or
// staging directory passes through here normally.
Error RemoveAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return FsError("remove", p, ec);
  return {};
}

}  // namespace

// --- OutFile ---------------------------------------------------------------

OutFile::~OutFile() {
  // A close error is lost here, so a writer that must know its data went out has to call Close
  // itself.
  if (f_) std::fclose(f_);
}

OutFile::OutFile(OutFile&& other) noexcept : f_(other.f_), path_(std::move(other.path_)) {
  other.f_ = nullptr;
}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
  // Without this test a self-move would close the stream and then keep the dangling pointer.
  if (this != &other) {
    if (f_) std::fclose(f_);
    f_ = other.f_;
    path_ = std::move(other.path_);
    other.f_ = nullptr;
  }
  return *this;
}

// With exclusive set, the "x" mode makes the open fail if the file already exists; otherwise an
// existing file is truncated.
Result<OutFile> OutFile::Create(const fs::path& path, bool exclusive) {
  OutFile out;
  // The C library need not set errno on failure, so it is cleared first and a value still at zero
  // is reported as EIO.
  errno = 0;
#if defined(_WIN32)
  out.f_ = _wfopen(path.c_str(), exclusive ? L"wbx" : L"wb");
#else
  out.f_ = std::fopen(path.c_str(), exclusive ? "wbx" : "wb");
#endif
  if (!out.f_) return OsError("open", path, errno ? errno : EIO);
  out.path_ = path;
  return out;
}

Error OutFile::Write(std::string_view data) {
  if (!f_) return Error("write " + path_.string() + ": file already closed");
  if (data.empty()) return {};
  errno = 0;
  // fwrite may only fill the stream's buffer, so a full count here doesn't mean the data was
  // written out; Close reports a later failure.
  if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) {
    return OsError("write", path_, errno ? errno : EIO);
  }
  return {};
}

Error OutFile::Close() {
  if (!f_) return Error("close " + path_.string() + ": file already closed");
  errno = 0;
  // ferror also catches a failure left over from an earlier Write. The errno of this step is saved
  // before fclose can change it, and a close error counts only if nothing failed before. The
  // stream is gone either way, so a second Close gets the "already closed" error.
  bool failed = std::fflush(f_) != 0 || std::ferror(f_);
  int err = errno;
  if (std::fclose(f_) != 0 && !failed) {
    failed = true;
    err = errno;
  }
  f_ = nullptr;
  if (failed) return OsError("close", path_, err ? err : EIO);
  return {};
}

// Tries up to 100 names such as server.jar.partial-4711 in the directory of dest. Exclusive
// creation means a file made by someone else is never opened; only such a clash is worth another
// name, while a missing directory, for instance, ends the loop with its own error.
Result<OutFile> CreatePartial(const fs::path& dest) {
  Error last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = WithSuffix(dest, ".partial-" + RandomSuffix());
    auto f = OutFile::Create(candidate, true);
    if (f.ok()) return f;
    last = f.error();
    std::error_code ec;
    if (!fs::exists(candidate, ec)) break;  // not a name clash: give up at once
  }
  return last;
}

void RemoveQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

fs::path WithSuffix(const fs::path& path, std::string_view suffix) {
  fs::path base = path;
  // A path with a trailing slash has no filename, and appending to it would give "srv/.staging"
  // inside the directory. Stepping to the parent gives "srv.staging" beside it, which
  // StagedReplace needs because it deletes the target before the rename.
  if (!base.has_filename() && base.has_parent_path()) base = base.parent_path();
  base += std::string(suffix);
  return base;
}

Error AtomicWriteFile(const fs::path& path, std::string_view bytes) { return hv::AtomicWrite(path, bytes); }

// --- Staged replacement ----------------------------------------------------

Error StagedReplace(const StagedReplacement& r) {
  const fs::path staging = WithSuffix(r.target, ".staging");
  // Deletes the archive on every way out, success or failure, so a caller that retries needs a new
  // copy. The reference is good because r outlives this local.
  struct Cleanup {
    const fs::path& archive;
    ~Cleanup() { RemoveQuietly(archive); }
  } delete_archive{r.archive};
  // Errors are ignored here so that the caller sees the failure that led to the cleanup.
  auto drop_staging = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };

  // 1-2: a fresh staging directory holding the archive's tree.
  Error err = RemoveAll(staging);
  if (!err) err = ExtractArchive(r.archive, r.format, staging);
  if (err) {
    drop_staging();
    return r.words.extract(err);
  }

  // 3: the tree to install, and what must be in it.
  fs::path tree = staging;
  if (!r.subdir.empty()) {
    auto sub = SecureSubdir(staging, r.subdir);
    if (!sub.ok()) {
      drop_staging();
      return r.words.subdir(sub.error());
    }
    std::error_code ec;
    // symlink_status doesn't follow links, so a subdir that is itself a symlink counts as missing
    // instead of being renamed into place as a link.
    if (!fs::is_directory(fs::symlink_status(*sub, ec))) {
      drop_staging();
      return r.words.subdir_missing();
    }
    tree = *sub;
  }
  if (r.check) {
    if (Error e = r.check(tree)) {
      drop_staging();
      return e;
    }
  }

  // 4: the marker.
  if (!r.marker_name.empty()) {
    // Written inside the staged tree, the marker reaches the target in the same rename as the
    // files, never ahead of them.
    if (Error e = hv::AtomicWrite(tree / r.marker_name, r.marker_content, hv::kFileMode)) {
      drop_staging();
      return r.words.marker(e);
    }
  }

  // 5-6: out with the old, in with the new.
  if (Error e = RemoveAll(r.target)) {
    drop_staging();
    return r.words.clear(e);
  }
  std::error_code ec;
  fs::rename(tree, r.target, ec);
  if (ec) {
    drop_staging();
    return r.words.finalize(Error("rename " + tree.string() + " " + r.target.string() + ": " + ec.message()));
  }
  // With a subdir, only that part was moved and the rest of staging is still there. Without one,
  // staging itself became the target and nothing is left to drop.
  if (tree != staging) drop_staging();
  return {};
}

// The messages are built later, inside StagedReplace, so the lambdas hold copies of url and
// subdir, not references to the arguments. The marker is the sha256 and a newline, which ties the
// directory to the archive it came from.
StagedReplacement NativeInstallStage(const fs::path& archive, std::string format, const fs::path& server_dir,
                                     std::string subdir, const std::string& sha256, const std::string& url) {
  StagedReplacement r;
  r.archive = archive;
  r.format = std::move(format);
  r.target = server_dir;
  r.subdir = subdir;
  r.marker_name = ".native-install";
  r.marker_content = sha256 + "\n";
  r.words.extract = [url](const Error& e) {
    return Wrap(e, "install: native_download: extract " + url + ": ");
  };
  r.words.subdir = [](const Error& e) { return Wrap(e, "install: native_download: "); };
  r.words.subdir_missing = [subdir, url] {
    return Error("install: native_download: subdir " + Quote(subdir) + " not found in archive " + url);
  };
  r.words.marker = [](const Error& e) { return Wrap(e, "install: native_download: write install marker: "); };
  r.words.clear = [](const Error& e) {
    return Wrap(e, "install: native_download: clear stale server dir: ");
  };
  r.words.finalize = [](const Error& e) {
    return Wrap(e, "install: native_download: finalize server dir: ");
  };
  return r;
}

// Sets no subdir or check, so the whole archive becomes runtime_dir, with the release name and a
// newline in .release.
StagedReplacement RuntimeStage(const fs::path& zip, const fs::path& runtime_dir, const std::string& release,
                               std::string format) {
  StagedReplacement r;
  r.archive = zip;
  r.format = std::move(format);
  r.target = runtime_dir;
  r.marker_name = ".release";
  r.marker_content = release + "\n";
  r.words.extract = [release](const Error& e) {
    return Wrap(e, "install: extract runtime " + release + ": ");
  };
  r.words.subdir = [](const Error& e) { return Wrap(e, "install: "); };
  r.words.subdir_missing = [] { return Error("install: runtime sub-directory not found"); };
  r.words.marker = [](const Error& e) { return Wrap(e, "install: write release marker: "); };
  r.words.clear = [](const Error& e) { return Wrap(e, "install: clear stale runtime dir: "); };
  r.words.finalize = [](const Error& e) { return Wrap(e, "install: finalize runtime dir: "); };
  return r;
}

// Sets no marker; instead the check requires program at the root of the extracted tree. As it runs
// before the old directory is cleared, an archive without the program leaves the existing steamcmd
// in place.
StagedReplacement SteamcmdStage(const fs::path& archive, const fs::path& steamcmd_dir,
                                const std::string& program, std::string format) {
  StagedReplacement r;
  r.archive = archive;
  r.format = std::move(format);
  r.target = steamcmd_dir;
  r.check = [program](const fs::path& tree) -> Error {
    std::error_code ec;
    if (fs::exists(tree / program, ec)) return {};
    return Error("install: ensure_steamcmd: bootstrap zip did not contain " + program);
  };
  r.words.extract = [](const Error& e) { return Wrap(e, "install: ensure_steamcmd: extract bootstrap: "); };
  r.words.subdir = [](const Error& e) { return Wrap(e, "install: ensure_steamcmd: "); };
  r.words.subdir_missing = [] { return Error("install: ensure_steamcmd: sub-directory not found"); };
  r.words.marker = [](const Error& e) { return Wrap(e, "install: ensure_steamcmd: "); };
  r.words.clear = [](const Error& e) {
    return Wrap(e, "install: ensure_steamcmd: clear stale steamcmd dir: ");
  };
  r.words.finalize = [](const Error& e) {
    return Wrap(e, "install: ensure_steamcmd: finalize steamcmd dir: ");
  };
  return r;
}

}  // namespace hv::install
