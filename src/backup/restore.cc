// Restore: the archive is checked whole (sidecar hash, member names and
// types, every member against the manifest) before the live items it
// replaces are moved into an undo directory; a journal beside the undo
// directory lets an interrupted restore be rolled back later.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup/backup.h"
#include "backup/internal/steps.h"
#include "core/digest.h"
#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "platform/local_time.h"
#include "platform/native_file.h"

namespace hv::backup {

namespace fs = std::filesystem;

namespace {

using platform::NativeFile;

constexpr std::string_view kUndoRoot = ".restore-undo";
constexpr std::string_view kJournalSuffix = ".pending.json";
constexpr std::string_view kStagingSuffix = ".staging";
constexpr std::string_view kDisplacedPrefix = ".restore-displaced-";
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kRolledBack = "backup: restore failed, previous world swapped back: ";
constexpr int64_t kManifestCap = int64_t{256} << 20;
constexpr size_t kBlock = 1 << 20;

// rename(2) of `from` to `to`: "rename <from>: <the system's text>".
Error Rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Error("rename " + from.string() + ": " + ec.message());
  return {};
}

// --- Reading the archive -----------------------------------------------------

struct Member {
  std::string name;     // as stored
  std::string cleaned;  // relative, "/" separators
  bool is_dir = false;
  bool size_known = false;
  int64_t size = 0;
};

class Reader {
 public:
  ~Reader() {
    if (a_) archive_read_free(a_);
  }
  // Reads the open archive file from its start; the file stays the
  // caller's and must outlive the reader.
  Error Open(NativeFile& file) {
    HV_TRY(file.Seek(0));
    file_ = &file;
    pos_ = 0;
    buf_.resize(kBlock);
    a_ = archive_read_new();
    archive_read_support_format_zip_seekable(a_);
#if defined(_WIN32)
    // Names not flagged as UTF-8 are read as UTF-8 too, not in the
    // system's code page (libarchive's default there, under which a name in
    // another encoding came out valid but changed, and was restored under
    // it): as on POSIX, where names stay bytes, such a name is refused.
    archive_read_set_format_option(a_, "zip", "hdrcharset", "UTF-8");
#endif
    archive_read_set_callback_data(a_, this);
    archive_read_set_read_callback(a_, &Reader::ReadBlock);
    archive_read_set_seek_callback(a_, &Reader::SeekTo);
    archive_read_set_skip_callback(a_, &Reader::SkipOn);
    if (archive_read_open1(a_) != ARCHIVE_OK) return Error("zip: " + Text());
    return {};
  }
  // The next member, checked under the name and type rules; nullopt at the end.
  Result<std::optional<Member>> Next();
  Result<size_t> Read(char* buf, size_t n) {
    la_ssize_t got = archive_read_data(a_, buf, n);
    if (got < 0) return Error("zip: " + Text());
    return static_cast<size_t>(got);
  }

 private:
  std::string Text() const {
    const char* s = archive_error_string(a_);
    return s ? s : "unknown archive error";
  }
  static la_ssize_t ReadBlock(struct archive* a, void* self, const void** block) {
    auto* r = static_cast<Reader*>(self);
    auto got = r->file_->Read(r->buf_.data(), r->buf_.size());
    if (!got.ok()) {
      archive_set_error(a, EIO, "%s", got.error().message().c_str());
      return -1;
    }
    r->pos_ += static_cast<int64_t>(got.value());
    *block = r->buf_.data();
    return static_cast<la_ssize_t>(got.value());
  }
  static la_int64_t SeekTo(struct archive* a, void* self, la_int64_t offset, int whence) {
    auto* r = static_cast<Reader*>(self);
    int64_t base = 0;
    if (whence == SEEK_CUR) base = r->pos_;
    if (whence == SEEK_END) {
      auto st = r->file_->Status();
      if (!st.ok()) {
        archive_set_error(a, EIO, "%s", st.error().message().c_str());
        return ARCHIVE_FATAL;
      }
      base = st.value().size;
    }
    if (Error e = r->file_->Seek(base + offset)) {
      archive_set_error(a, EIO, "%s", e.message().c_str());
      return ARCHIVE_FATAL;
    }
    r->pos_ = base + offset;
    return r->pos_;
  }
  static la_int64_t SkipOn(struct archive* a, void* self, la_int64_t n) {
    auto* r = static_cast<Reader*>(self);
    if (Error e = r->file_->Seek(r->pos_ + n)) {
      archive_set_error(a, EIO, "%s", e.message().c_str());
      return ARCHIVE_FATAL;
    }
    r->pos_ += n;
    return n;
  }

  struct archive* a_ = nullptr;
  NativeFile* file_ = nullptr;
  int64_t pos_ = 0;
  std::vector<char> buf_;
};

Result<std::string> CheckName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return Error("absolute path " + Quote(name) + " in archive rejected");
  }
  if (name.find('\\') != std::string_view::npos)
    return Error("backslash in archive path " + Quote(name) + " rejected");
  // Our archives name their members in UTF-8; a name that is not could not
  // be recorded in the restore's journal, which is JSON.
  if (!ValidUtf8(name)) return Error("non-UTF-8 path " + Quote(name) + " in archive rejected");
  if (name.front() == '/' || HasVolumeName(name)) {
    return Error("absolute path " + Quote(name) + " in archive rejected");
  }
  const std::string cleaned = CleanSlashPath(name);
  if (EscapesRoot(cleaned)) return Error("zip-slip path " + Quote(name) + " rejected");
  const std::string first = cleaned.substr(0, cleaned.find('/'));
  if (first == kUndoRoot) return Error("reserved path " + Quote(name) + " in archive rejected");
  return cleaned;
}

Result<std::optional<Member>> Reader::Next() {
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return std::optional<Member>();
  if (rc < ARCHIVE_WARN) return Error("zip: " + Text());
  Member m;
  if (const char* u = archive_entry_pathname_utf8(e)) {
    m.name = u;
  } else if (const char* raw = archive_entry_pathname(e)) {
    m.name = raw;
  } else {
    // Windows keeps names as wide strings: one that is not UTF-8 has none.
    return Error("non-UTF-8 path in archive rejected");
  }
  const auto type = archive_entry_filetype(e);
  if (type == AE_IFLNK) return Error("symlink " + Quote(m.name) + " in archive rejected");
  if (archive_entry_hardlink(e) != nullptr)
    return Error("hard link " + Quote(m.name) + " in archive rejected");
  m.is_dir = type == AE_IFDIR || m.name.ends_with("/");
  if (!m.is_dir && type != AE_IFREG) return Error("special member " + Quote(m.name) + " in archive rejected");
  HV_ASSIGN_OR_RETURN(m.cleaned, CheckName(m.name));
  m.size_known = archive_entry_size_is_set(e) != 0;
  m.size = m.size_known ? archive_entry_size(e) : 0;
  return std::optional<Member>(std::move(m));
}

struct Hashed {
  int64_t bytes = 0;
  std::string sha256;
};

// The member's bytes through SHA-256, each block also handed to `sink`.
template <class Sink>
Result<Hashed> HashMember(Reader& r, const Member& m, std::vector<char>& buf, Sink&& sink) {
  Hasher h(DigestAlgo::kSha256);
  Hashed out;
  for (;;) {
    HV_ASSIGN_OR_RETURN(size_t got, r.Read(buf.data(), buf.size()));
    if (got == 0) break;
    h.Update(buf.data(), got);
    out.bytes += static_cast<int64_t>(got);
    HV_TRY(sink(buf.data(), got));
  }
  if (m.size_known && out.bytes != m.size) {
    return Error(std::to_string(out.bytes) + " bytes where the archive declares " + std::to_string(m.size));
  }
  out.sha256 = h.Hex();
  return out;
}

bool AllZero(const char* p, size_t n) {
  static const char kZeros[4096] = {};
  while (n > 0) {
    const size_t k = std::min(n, sizeof kZeros);
    if (std::memcmp(p, kZeros, k) != 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

// --- Undo journal ------------------------------------------------------------

fs::path UndoRoot(const fs::path& server_dir) { return server_dir / std::string(kUndoRoot); }

// Something is there, even a link, or it cannot be told.
bool Exists(const fs::path& p) {
  auto st = platform::StatusOf(p, false);
  return !st.ok() || st.value().has_value();
}

// What a restore in progress records before the first live item moves: the
// undo directory, the live items moved into it and the top-level items the
// archive brings that did not exist before.
struct Journal {
  std::string undo;
  std::vector<std::string> names;
  std::vector<std::string> added;
};

Error WriteJournal(const fs::path& path, const Journal& journal) {
  nlohmann::ordered_json j;
  j["undo"] = journal.undo;
  j["names"] = journal.names;
  j["added"] = journal.added;
  HV_TRY(AtomicWrite(path, j.dump()));
  return platform::SyncPath(path.parent_path());
}

// Brings every item that is in the undo directory back to the live place,
// after removing what the restore put there. Returns the names that could
// not be brought back.
std::vector<std::string> SwapBack(const fs::path& server_dir, const fs::path& undo,
                                  const std::vector<std::string>& names, Error& first) {
  std::vector<std::string> failed;
  for (const std::string& name : names) {
    const fs::path aside = undo / name;
    if (!Exists(aside)) continue;
    std::error_code ec;
    fs::remove_all(server_dir / name, ec);
    if (Error e = Rename(aside, server_dir / name)) {
      if (!first) first = e;
      failed.push_back(name);
    }
  }
  return failed;
}

bool SafeName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

// --- One restore -------------------------------------------------------------

struct Restore {
  const Engine& engine;
  const Context& ctx;
  fs::path server_dir;
  std::string file;

  fs::path staging;  // where the archive is unpacked before anything live moves
  NativeFile archive;
  std::map<std::string, Hashed> hashed;  // cleaned file path -> bytes and hash
  std::optional<Manifest> manifest;
  std::vector<std::string> top_level;

  // One pass over the archive: every member is checked under the name and
  // type rules, files are unpacked into the staging directory (nothing of
  // the live server is touched) and hashed as they are written, and the
  // manifest is read. What is staged is compared with the manifest before
  // anything moves.
  Error StageArchive() {
    Reader r;
    if (Error e = r.Open(archive)) return Wrap(e, "backup: open " + file + ": ");
    Report(20, "unpacking " + file);
    std::vector<char> buf(kBlock);
    std::set<std::string> seen;
    std::set<std::string> files;
    std::set<std::string> dirs_of_files;  // every proper prefix of a file path
    for (;;) {
      HV_TRY(ctx.err());
      HV_ASSIGN_OR_RETURN(std::optional<Member> m, r.Next());
      if (!m) break;
      if (m->cleaned == "." && m->is_dir) continue;
      if (!seen.insert(m->cleaned).second)
        return Error("duplicate member " + Quote(m->name) + " in archive rejected");
      if (m->name == kManifestName && !m->is_dir) {
        HV_TRY(ReadManifest(r, *m, buf));
        continue;
      }
      if (m->is_dir) {
        if (Error e = MakeDirs(JoinCleaned(staging, m->cleaned))) return Wrap(e, "extract " + m->name + ": ");
        continue;
      }
      if (m->cleaned == ".") return Error("absolute path " + Quote(m->name) + " in archive rejected");
      // A file where another file needs a directory (or the reverse) is a
      // conflict however the two are ordered.
      files.insert(m->cleaned);
      bool conflict = dirs_of_files.count(m->cleaned) > 0;
      for (size_t k = m->cleaned.find('/'); k != std::string::npos; k = m->cleaned.find('/', k + 1)) {
        conflict = conflict || files.count(m->cleaned.substr(0, k)) > 0;
        dirs_of_files.insert(m->cleaned.substr(0, k));
      }
      if (conflict) return ConflictError(files);
      const fs::path target = JoinCleaned(staging, m->cleaned);
      HV_ASSIGN_OR_RETURN(hashed[m->cleaned], StageOne(r, *m, target, buf));
    }
    std::set<std::string> tops;
    for (const std::string& name : seen) {
      if (name == kManifestName) continue;
      tops.insert(name.substr(0, name.find('/')));
    }
    tops.erase(".");
    top_level.assign(tops.begin(), tops.end());
    return {};
  }

  Error ReadManifest(Reader& r, const Member& m, std::vector<char>& buf) {
    std::string text;
    auto got = HashMember(r, m, buf, [&](const char* p, size_t n) -> Error {
      if (static_cast<int64_t>(text.size() + n) > kManifestCap) return Error("manifest too large");
      text.append(p, n);
      return {};
    });
    if (!got.ok()) return Wrap(got.error(), "backup: open manifest: ");
    auto parsed = ParseManifest(text);
    if (!parsed.ok()) return Wrap(parsed.error(), "backup: parse manifest: ");
    manifest = std::move(parsed).value();
    return {};
  }

  static Error ConflictError(const std::set<std::string>& files) {
    for (const std::string& f : files) {
      for (size_t k = f.find('/'); k != std::string::npos; k = f.find('/', k + 1)) {
        if (files.count(f.substr(0, k)))
          return Error("conflicting member " + Quote(f) + " in archive rejected");
      }
    }
    return Error("conflicting member in archive rejected");
  }

  Error CheckAgainstManifest() const {
    if (!manifest) return {};
    std::set<std::string> listed;
    for (const FileEntry& f : manifest->files) {
      auto cleaned = CheckName(f.path);
      if (!cleaned.ok()) return Wrap(cleaned.error(), "manifest: ");
      if (!listed.insert(*cleaned).second) return Error("manifest lists " + Quote(f.path) + " twice");
      auto it = hashed.find(*cleaned);
      if (it == hashed.end())
        return Error("manifest lists " + Quote(f.path) + ", which is not in the archive");
      if (it->second.bytes != f.bytes || it->second.sha256 != f.sha256) {
        return Error("verify " + f.path + ": restored file does not match the manifest");
      }
    }
    for (const auto& [path, h] : hashed) {
      if (!listed.count(path)) return Error("archive member " + Quote(path) + " is not in the manifest");
    }
    return {};
  }

  // Writes one member to `target` while hashing it. Blocks of zeros become
  // holes: the file reads the same and a sparse world stays sparse. The
  // hash is of the bytes handed to the file, so the staged file is verified
  // as written; its write-back to disk starts at once.
  // Errors: "member %q: ..." for what the archive holds, "extract %s: ..."
  // for the file system.
  Result<Hashed> StageOne(Reader& r, const Member& m, const fs::path& target, std::vector<char>& buf) {
    auto fail = [&](const Error& e) { return Wrap(e, "extract " + m.name + ": "); };
    if (Error e = MakeDirs(target.parent_path())) return fail(e);
    auto opened = NativeFile::Open(target, NativeFile::Mode::kCreateNew);
    if (!opened.ok()) return fail(opened.error());
    NativeFile out = std::move(opened).value();
    Error write_error;
    int64_t pos = 0;
    auto h = HashMember(r, m, buf, [&](const char* p, size_t n) -> Error {
      pos += static_cast<int64_t>(n);
      write_error = AllZero(p, n) ? out.Skip(static_cast<int64_t>(n)) : out.Write(p, n);
      return write_error;
    });
    if (!h.ok()) {
      if (write_error) return fail(write_error);
      return Wrap(h.error(), "member " + Quote(m.name) + ": ");
    }
    if (Error e = out.Truncate(pos)) return fail(e);
    // Start the write-back now; the sync before the swap then waits less.
    out.StartSync(0, 0);
    if (Error e = out.Close()) return fail(e);
    return h;
  }

  void Report(double pct, const std::string& detail) const {
    if (engine.on_progress) engine.on_progress(Progress{"restoring", pct, detail});
  }
};

// The archive's own SHA-256, checked against its sidecar. The hash runs on a
// thread of its own while the archive is unpacked into the staging
// directory; its verdict is awaited before anything live is touched.
class SidecarCheck {
 public:
  // `file` is the archive, open unless `open_error` says why not; it must
  // outlive the check.
  SidecarCheck(const fs::path& archive, const NativeFile& file, const Error& open_error) {
    auto text = ReadFile(internal::SidecarPath(archive));
    if (!text.ok()) return;
    auto m = ParseManifest(*text);
    if (!m.ok() || m->archive_sha256.empty()) return;
    want_ = m->archive_sha256;
    if (open_error) {
      early_ = Wrap(open_error, "backup: open archive: ");
      return;
    }
    thread_ = std::jthread([this, &file](std::stop_token stop) { Hash(stop, file); });
  }
  // Nothing to check, or a failure known before any hashing.
  Error Early() const { return early_; }
  // Waits for the hash: the empty error when it matches or there was nothing
  // to check.
  Error Verdict() {
    if (early_) return early_;
    if (thread_.joinable()) thread_.join();
    return verdict_;
  }

 private:
  void Hash(std::stop_token stop, const NativeFile& file) {
    Hasher h(DigestAlgo::kSha256);
    std::vector<char> buf(kBlock);
    int64_t off = 0;
    for (;;) {
      if (stop.stop_requested()) {
        verdict_ = Error("backup: hash archive: stopped");
        return;
      }
      auto got = file.ReadAt(buf.data(), buf.size(), off);
      if (!got.ok()) {
        verdict_ = Wrap(got.error(), "backup: hash archive: ");
        return;
      }
      if (got.value() == 0) break;
      h.Update(buf.data(), got.value());
      off += static_cast<int64_t>(got.value());
    }
    const std::string got = h.Hex();
    if (got != want_) {
      verdict_ = Error("backup: archive hash mismatch (got " + got + ", manifest says " + want_ +
                       "); the file is damaged, not restoring");
    }
  }

  std::string want_;
  Error early_;
  Error verdict_;  // written by the thread, read after join
  std::jthread thread_;
};

// A fresh undo directory name: the time stamp, "-2", "-3"... when taken.
std::string FreeUndoName(const fs::path& root, const std::string& stamp) {
  auto taken = [&](const std::string& name) {
    return Exists(root / name) || Exists(root / (name + std::string(kJournalSuffix))) ||
           Exists(root / (name + std::string(kStagingSuffix)));
  };
  std::string name = stamp;
  for (int n = 2; taken(name); ++n) name = stamp + "-" + std::to_string(n);
  return name;
}

// Staging directories of restores that never reached their swap, and
// journals a restore was killed while writing (never a journal in force).
void RemoveStaleStaging(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(kStagingSuffix) ||
        name.find(std::string(kJournalSuffix) + ".tmp-") != std::string::npos) {
      stale.push_back(it->path());
    }
  }
  for (const fs::path& p : stale) fs::remove_all(p, ec);
}

Result<Journal> ReadJournal(const fs::path& path) {
  HV_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  const Error damaged("restore journal " + path.string() + " is damaged");
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j["undo"].is_string() || !j["names"].is_array()) return damaged;
  Journal journal;
  journal.undo = j["undo"].get<std::string>();
  if (!SafeName(journal.undo)) return damaged;
  for (const char* key : {"names", "added"}) {
    const nlohmann::json& list = j[key];
    if (list.is_null()) continue;  // written before added names were kept
    if (!list.is_array()) return damaged;
    for (const auto& n : list) {
      if (!n.is_string() || !SafeName(n.get<std::string>())) return damaged;
      (std::string_view(key) == "names" ? journal.names : journal.added).push_back(n.get<std::string>());
    }
  }
  return journal;
}

// UTC as YYYYMMDDTHHMMSSZ.
std::string StampUtc(SystemTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  const std::tm tm = platform::ToUtcTime(tt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Rolls back one interrupted restore without deleting anything: whatever
// stands in the live place of an item that was moved aside, and every item
// the archive added, moves into a fresh ".restore-displaced-<UTC time>"
// folder beside the world; then the moved items come back. Repeatable: a
// recovery cut short is finished by the next one.
Error RollBackJournal(const fs::path& server_dir, const Journal& journal, const log::Logger& logger,
                      SystemTime now) {
  const fs::path undo = UndoRoot(server_dir) / journal.undo;
  fs::path displaced;
  auto displace = [&](const std::string& name) -> Error {
    const fs::path live = server_dir / name;
    if (!Exists(live)) return {};
    if (displaced.empty()) {
      const std::string stamp = std::string(kDisplacedPrefix) + StampUtc(now);
      std::string folder = stamp;
      for (int n = 2; Exists(server_dir / folder); ++n) folder = stamp + "-" + std::to_string(n);
      displaced = server_dir / folder;
      HV_TRY(MakeDirs(displaced));
    }
    if (Error e = Rename(live, displaced / name)) {
      std::error_code ec;
      if (fs::remove(displaced, ec)) displaced.clear();  // nothing was set aside in it
      return e;
    }
    return {};
  };
  Error first;
  for (const std::string& name : journal.names) {
    const fs::path aside = undo / name;
    if (!Exists(aside)) continue;  // never moved, or already back
    Error e = displace(name);
    if (!e) e = Rename(aside, server_dir / name);
    if (e && !first) first = e;
  }
  for (const std::string& name : journal.added) {
    if (Error e = displace(name); e && !first) first = e;
  }
  if (first) {
    return Error::WithCause("the previous world could not be swapped back; it is kept in " + undo.string() +
                                ": " + first.message(),
                            first);
  }
  HV_TRY(platform::SyncPath(server_dir));
  logger.Warn("interrupted restore rolled back",
              {{"dir", server_dir.string()},
               {"undo", undo.string()},
               {"displaced", displaced.empty() ? std::string() : displaced.string()}});
  return {};
}

}  // namespace

Error RecoverInterruptedRestore(const fs::path& server_dir, const log::Logger& logger, SystemTime now) {
  const fs::path root = UndoRoot(server_dir);
  std::error_code ec;
  std::vector<fs::path> journals;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().ends_with(kJournalSuffix)) journals.push_back(it->path());
  }
  std::sort(journals.begin(), journals.end());
  for (const fs::path& path : journals) {
    HV_ASSIGN_OR_RETURN(Journal journal, ReadJournal(path));
    HV_TRY(RollBackJournal(server_dir, journal, logger, now));
    HV_TRY(platform::RemoveFile(path));
    HV_TRY(platform::SyncPath(root));
  }
  RemoveStaleStaging(root);
  return {};
}

Error Engine::RestoreBackup(const Context& ctx, const std::string& server_id, const std::string& server_dir,
                            const std::string& file, const std::function<bool()>& running) const {
  if (running && running()) return kErrServerRunning;
  if (server_id.empty() || server_dir.empty()) return Error("backup: server id and dir are required");
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
      file.find('\\') != std::string::npos) {
    return Error("backup: invalid backup file name " + Quote(file));
  }
  if (Error e = RecoverInterruptedRestore(server_dir, logger, Now()))
    return Wrap(e, "backup: recover interrupted restore: ");
  const fs::path archive = ServerBackupDir(server_id) / file;
  Restore r{.engine = *this, .ctx = ctx, .server_dir = server_dir, .file = file};
  Result<NativeFile> opened = NativeFile::Open(archive, NativeFile::Mode::kRead);
  const Error open_error = opened.ok() ? Error() : opened.error();
  if (opened.ok()) r.archive = std::move(opened).value();
  SidecarCheck sidecar(archive, r.archive, open_error);
  HV_TRY(sidecar.Early());
  if (open_error) return Wrap(open_error, "backup: open " + file + ": ");

  const fs::path undo_root = UndoRoot(server_dir);
  const std::string undo_name = FreeUndoName(undo_root, internal::StampLocal(Now()));
  const fs::path undo = undo_root / undo_name;
  const fs::path journal = undo_root / (undo_name + std::string(kJournalSuffix));
  r.staging = undo_root / (undo_name + std::string(kStagingSuffix));
  // A refused restore leaves no trace: not even the undo root it made.
  const bool had_undo_root = Exists(undo_root);
  auto drop_staging = [&] {
    std::error_code ec;
    fs::remove_all(r.staging, ec);
    if (!had_undo_root) fs::remove(undo_root, ec);
  };

  // Everything is unpacked and checked away from the live files first.
  Report("restoring", 5, "moving the current world aside");
  if (Error e = MakeDirs(r.staging)) return Wrap(e, "backup: stage " + file + ": ");
  Error staged = r.StageArchive();
  Report("restoring", 85, "verifying file hashes");
  // A damaged archive is named as such, whatever broke first while unpacking.
  if (Error e = sidecar.Verdict()) {
    drop_staging();
    return e;
  }
  if (!staged) staged = r.CheckAgainstManifest();
  if (staged) {
    drop_staging();
    if (staged.message().rfind("backup: ", 0) == 0) return staged;
    // What failed while unpacking or verifying reads as a restore that was
    // rolled back: the previous world is in place (here it never moved).
    return Wrap(staged, std::string(kRolledBack));
  }
  // The staged files reach the disk before the live ones move.
  if (Error e = platform::SyncFileSystem(server_dir)) {
    drop_staging();
    return Wrap(e, "backup: " + file + ": ");
  }

  if (running && running()) {
    drop_staging();
    return kErrServerRunning;
  }
  Journal record{undo_name, {}, {}};
  for (const std::string& name : r.top_level) {
    (Exists(fs::path(server_dir) / name) ? record.names : record.added).push_back(name);
  }
  const std::vector<std::string>& moved = record.names;
  // From the journal on, an agent that dies before the end finds the
  // restore and rolls it back.
  auto stage_error = [&](const Error& e) {
    drop_staging();
    return Wrap(e, "backup: stage undo set: ");
  };
  if (!moved.empty()) {
    if (Error e = MakeDirs(undo)) return stage_error(e);
  }
  if (Error e = WriteJournal(journal, record)) return stage_error(e);
  for (const std::string& name : moved) {
    if (Error cause = Rename(fs::path(server_dir) / name, undo / name)) {
      Error first;
      if (SwapBack(server_dir, undo, moved, first).empty()) (void)platform::RemoveFile(journal);
      return stage_error(cause);
    }
  }

  // The journal stays when the swap-back fails: the next mount of the
  // server finishes the roll back before anything can start it.
  auto roll_back = [&](const Error& cause) -> Error {
    Error first;
    if (!SwapBack(server_dir, undo, moved, first).empty()) {
      drop_staging();
      return Error::WithCause(
          "backup: restore failed and the previous world could not be swapped back; it is kept in " +
              undo.string() + ": " + cause.message(),
          cause);
    }
    (void)platform::RemoveFile(journal);
    drop_staging();
    return Wrap(cause, std::string(kRolledBack));
  };
  for (const std::string& name : r.top_level) {
    const fs::path from = r.staging / name;
    if (!Exists(from)) continue;
    if (Error e = Rename(from, fs::path(server_dir) / name)) return roll_back(e);
  }
  // A cancellation that came in while the files were swapped undoes them.
  if (Error e = ctx.err()) return roll_back(e);
  if (Error e = platform::SyncPath(server_dir)) return roll_back(e);
  if (!moved.empty()) {
    if (Error e = platform::SyncPath(undo)) return roll_back(e);
  }
  if (Error e = platform::RemoveFile(journal)) return roll_back(e);
  drop_staging();
  (void)platform::SyncPath(undo_root);
  Report("restored", 100, file);
  logger.Info("restore complete", {{"server", server_id}, {"file", file}, {"undo", undo.string()}});
  return {};
}

}  // namespace hv::backup
