// The archive writer: libarchive's zip format, every byte hashed as it is
// written, each file hashed as it is copied.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "backup/internal/steps.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/strings.h"
#include "platform/native_file.h"

namespace hv::backup::internal {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBlock = 1 << 20;
// A file at least this large is hashed on a thread of its own while the
// copy goes on (the archive's own hash has one too); a smaller one costs
// less to hash in line than a thread costs to start.
constexpr int64_t kHashBesideFrom = int64_t{1} << 20;
constexpr int kDeflateLevel = 6;

using platform::NativeFile;

// The archive file: every byte also goes into a SHA-256 (hashed on a thread
// of its own while the next files are read) and a counter. The
// write-back to disk is started behind the writer, a window at a time, so
// the final fsync waits for the tail only and the disk works while the next
// files are read and compressed.
struct CountingWriter {
  static constexpr int64_t kWriteBehind = int64_t{8} << 20;

  NativeFile file;
  HasherThread hash{DigestAlgo::kSha256};
  int64_t bytes = 0;
  int64_t started = 0;  // write-back asked for up to here

  void StartWriteBack() {
    if (bytes - started < kWriteBehind) return;
    // Advisory: the sync at the end reports any write error.
    file.StartSync(started, bytes - started);
    started = bytes;
  }

  static la_ssize_t Write(struct archive* a, void* self, const void* buf, size_t n) {
    auto* w = static_cast<CountingWriter*>(self);
    if (Error e = w->file.Write(buf, n)) {
      archive_set_error(a, EIO, "%s", e.message().c_str());
      return -1;
    }
    w->hash.Update(std::string_view(static_cast<const char*>(buf), n));
    w->bytes += static_cast<int64_t>(n);
    w->StartWriteBack();
    return static_cast<la_ssize_t>(n);
  }
};

struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using WritePtr = std::unique_ptr<struct archive, WriteFree>;
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<struct archive_entry, EntryFree>;

std::string ArchiveText(struct archive* a) {
  // The string is null when libarchive has recorded no message.
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// The setting applies to entries whose header is written afterwards, so it is called before each
// header and can change from file to file.
Error SetCompression(struct archive* a, bool store) {
  int rc = store ? archive_write_zip_set_compression_store(a) : archive_write_zip_set_compression_deflate(a);
  if (rc != ARCHIVE_OK) return Error(ArchiveText(a));
  return {};
}

// One selected file: header, content hashed while copied.
Result<FileEntry> WriteZipFile(struct archive* a, const fs::path& server_dir, const std::string& rel,
                               std::vector<char>& buf) {
  const fs::path src = server_dir / rel;
  HV_ASSIGN_OR_RETURN(NativeFile file, NativeFile::Open(src, NativeFile::Mode::kRead));
  HV_ASSIGN_OR_RETURN(const platform::FileStatus st, file.Status());
  file.AdviseSequential();
  HV_TRY(SetCompression(a, StoreOnly(rel)));
  EntryPtr e(archive_entry_new());
  archive_entry_set_pathname_utf8(e.get(), rel.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), st.size);
  archive_entry_set_mtime(e.get(), st.mtime_ns / 1'000'000'000, st.mtime_ns % 1'000'000'000);
  if (archive_write_header(a, e.get()) < ARCHIVE_WARN) return Error(ArchiveText(a));
  // At most the size the header declares: a file that grows while it is
  // copied is archived as it was when the copy began.
  const int64_t limit = st.size;
  Hasher in_line(DigestAlgo::kSha256);
  std::optional<HasherThread> beside;
  if (limit >= kHashBesideFrom) beside.emplace(DigestAlgo::kSha256);
  int64_t done = 0;
  while (done < limit) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(limit - done, static_cast<int64_t>(buf.size())));
    HV_ASSIGN_OR_RETURN(const size_t got, file.Read(buf.data(), want));
    if (got == 0) break;
    if (beside) beside->Update(std::string_view(buf.data(), got));
    la_ssize_t w = archive_write_data(a, buf.data(), got);
    if (w != static_cast<la_ssize_t>(got)) return Error(ArchiveText(a));
    if (!beside) in_line.Update(buf.data(), got);
    done += static_cast<int64_t>(got);
  }
  if (archive_write_finish_entry(a) < ARCHIVE_WARN) return Error(ArchiveText(a));
  return FileEntry{rel, done, beside ? beside->Hex() : in_line.Hex()};
}

// Its errors already carry the "backup:" prefix, so WriteZip passes them on unwrapped, unlike
// those of WriteZipFile.
Error WriteManifestEntry(struct archive* a, const Manifest& m, SystemTime now) {
  const std::string json = ManifestJson(m);
  HV_TRY(SetCompression(a, false));
  EntryPtr e(archive_entry_new());
  archive_entry_set_pathname_utf8(e.get(), "manifest.json");
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(json.size()));
  // The time is split into whole seconds and the remaining nanoseconds, as libarchive expects.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  archive_entry_set_mtime(e.get(), ns / 1'000'000'000, ns % 1'000'000'000);
  if (archive_write_header(a, e.get()) < ARCHIVE_WARN)
    return Error("backup: manifest entry: " + ArchiveText(a));
  if (archive_write_data(a, json.data(), json.size()) != static_cast<la_ssize_t>(json.size())) {
    return Error("backup: write manifest: " + ArchiveText(a));
  }
  if (archive_write_finish_entry(a) < ARCHIVE_WARN) return Error("backup: write manifest: " + ArchiveText(a));
  return {};
}

}  // namespace

// Names whose data is stored without deflate; formats such as .zip, .gz and .png are already
// compressed and would cost time for little gain. The test ignores ASCII case, so "R.0.1.MCA" is
// stored too.
bool StoreOnly(std::string_view name) {
  static constexpr std::string_view kStoreOnly[] = {".mca", ".mcr", ".sav", ".jar",
                                                    ".zip", ".gz",  ".zst", ".png"};
  const std::string lower = AsciiStrToLower(name);
  return std::any_of(std::begin(kStoreOnly), std::end(kStoreOnly),
                     [&](std::string_view ext) { return lower.ends_with(ext); });
}

Result<ZipWritten> WriteZip(const fs::path& tmp, const fs::path& server_dir,
                            const std::vector<std::string>& files, Manifest& manifest,
                            const std::function<void(size_t, const std::string&)>& on_file) {
  CountingWriter out;
  auto file = NativeFile::Open(tmp, NativeFile::Mode::kReplace);
  if (!file.ok()) return Wrap(file.error(), "backup: create archive: ");
  out.file = std::move(file).value();
  bool committed = false;
  struct RemoveTmp {
    const fs::path& p;
    bool& keep;
    ~RemoveTmp() {
      if (!keep) (void)platform::RemoveFile(p);
    }
  } remove_tmp{tmp, committed};

  WritePtr a(archive_write_new());
  if (!a) return Error("backup: create archive: out of memory");
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_option(a.get(), "zip", "compression-level",
                                      std::to_string(kDeflateLevel).c_str()) < ARCHIVE_WARN ||
      archive_write_set_bytes_per_block(a.get(), 1 << 20) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK) {
    return Error("backup: create archive: " + ArchiveText(a.get()));
  }
  if (archive_write_open2(a.get(), &out, nullptr, &CountingWriter::Write, nullptr, nullptr) != ARCHIVE_OK) {
    return Error("backup: create archive: " + ArchiveText(a.get()));
  }
  std::vector<char> buf(kCopyBlock);
  manifest.files.clear();
  manifest.total_bytes = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    auto entry = WriteZipFile(a.get(), server_dir, files[i], buf);
    if (!entry.ok()) return Wrap(entry.error(), "backup: archive " + files[i] + ": ");
    manifest.total_bytes += entry->bytes;
    manifest.files.push_back(std::move(entry).value());
    if (on_file) on_file(i + 1, files[i]);
  }
  Manifest inner = manifest;
  inner.finished_at = ZeroTime();
  inner.archive_bytes = 0;
  inner.archive_sha256.clear();
  HV_TRY(WriteManifestEntry(a.get(), inner, std::chrono::system_clock::now()));
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return Error("backup: finalize archive: " + ArchiveText(a.get()));
  }
  if (Error e = out.file.Sync()) return Wrap(e, "backup: close archive: ");
  if (Error e = out.file.Close()) return Wrap(e, "backup: close archive: ");
  committed = true;
  return ZipWritten{out.bytes, out.hash.Hex()};
}

}  // namespace hv::backup::internal
