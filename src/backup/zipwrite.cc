// The archive writer: libarchive's zip format, every byte hashed as it is
// written, each file hashed as it is copied.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "backup/internal/steps.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/strings.h"
#include "platform/unique_fd.h"

namespace hv::backup::internal {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBlock = 1 << 20;
constexpr int kDeflateLevel = 6;

std::string SysError(std::string_view op, const fs::path& p, int err) {
  return std::string(op) + " " + p.string() + ": " + std::strerror(err);
}

// The archive file: every byte also goes into a SHA-256 (hashed on a thread
// of its own while the next files are read) and a counter. The
// write-back to disk is started behind the writer, a window at a time, so
// the final fsync waits for the tail only and the disk works while the next
// files are read and compressed.
struct CountingWriter {
  static constexpr int64_t kWriteBehind = int64_t{8} << 20;

  int fd = -1;
  HasherThread hash{DigestAlgo::kSha256};
  int64_t bytes = 0;
  int64_t started = 0;  // write-back asked for up to here
  int err = 0;

  void StartWriteBack() {
    if (bytes - started < kWriteBehind) return;
    // Advisory: the fsync at the end reports any write error.
    (void)::sync_file_range(fd, started, bytes - started, SYNC_FILE_RANGE_WRITE);
    started = bytes;
  }

  static la_ssize_t Write(struct archive* a, void* self, const void* buf, size_t n) {
    auto* w = static_cast<CountingWriter*>(self);
    const char* p = static_cast<const char*>(buf);
    size_t left = n;
    while (left > 0) {
      ssize_t k = ::write(w->fd, p, left);
      if (k < 0) {
        if (errno == EINTR) continue;
        w->err = errno;
        archive_set_error(a, errno, "write: %s", std::strerror(errno));
        return -1;
      }
      p += k;
      left -= static_cast<size_t>(k);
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
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

Error SetCompression(struct archive* a, bool store) {
  int rc = store ? archive_write_zip_set_compression_store(a) : archive_write_zip_set_compression_deflate(a);
  if (rc != ARCHIVE_OK) return Error(ArchiveText(a));
  return {};
}

// One selected file: header, content hashed while copied.
Result<FileEntry> WriteZipFile(struct archive* a, const fs::path& server_dir, const std::string& rel,
                               std::vector<char>& buf) {
  const fs::path src = server_dir / rel;
  platform::UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error(SysError("open", src, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(SysError("stat", src, errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  HV_TRY(SetCompression(a, StoreOnly(rel)));
  EntryPtr e(archive_entry_new());
  archive_entry_set_pathname_utf8(e.get(), rel.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), st.st_size);
  archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (archive_write_header(a, e.get()) < ARCHIVE_WARN) return Error(ArchiveText(a));
  // At most the size the header declares: a file that grows while it is
  // copied is archived as it was when the copy began.
  const int64_t limit = st.st_size;
  Hasher h(DigestAlgo::kSha256);
  int64_t done = 0;
  while (done < limit) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(limit - done, static_cast<int64_t>(buf.size())));
    ssize_t got = ::read(fd.get(), buf.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(SysError("read", src, errno));
    }
    if (got == 0) break;
    la_ssize_t w = archive_write_data(a, buf.data(), static_cast<size_t>(got));
    if (w != got) return Error(ArchiveText(a));
    h.Update(buf.data(), static_cast<size_t>(got));
    done += got;
  }
  if (archive_write_finish_entry(a) < ARCHIVE_WARN) return Error(ArchiveText(a));
  return FileEntry{rel, done, h.Hex()};
}

Error WriteManifestEntry(struct archive* a, const Manifest& m, SystemTime now) {
  const std::string json = ManifestJson(m);
  HV_TRY(SetCompression(a, false));
  EntryPtr e(archive_entry_new());
  archive_entry_set_pathname_utf8(e.get(), "manifest.json");
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(json.size()));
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

bool StoreOnly(std::string_view name) {
  static constexpr std::string_view kStoreOnly[] = {".mca", ".mcr", ".sav", ".jar",
                                                    ".zip", ".gz",  ".zst", ".png"};
  const std::string lower = AsciiStrToLower(name);
  return std::any_of(std::begin(kStoreOnly), std::end(kStoreOnly),
                     [&](std::string_view ext) { return lower.ends_with(ext); });
}

Error SyncPath(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error(SysError("open", path, errno));
  if (::fsync(fd.get()) != 0) return Error(SysError("sync", path, errno));
  return {};
}

Result<ZipWritten> WriteZip(const fs::path& tmp, const fs::path& server_dir,
                            const std::vector<std::string>& files, Manifest& manifest,
                            const std::function<void(size_t, const std::string&)>& on_file) {
  CountingWriter out;
  out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) return Error("backup: create archive: " + SysError("open", tmp, errno));
  platform::UniqueFd owner(out.fd);
  bool committed = false;
  struct RemoveTmp {
    const fs::path& p;
    bool& keep;
    ~RemoveTmp() {
      if (!keep) ::unlink(p.c_str());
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
  if (::fsync(out.fd) != 0) return Error("backup: close archive: " + SysError("sync", tmp, errno));
  if (::close(owner.Release()) != 0) return Error("backup: close archive: " + SysError("close", tmp, errno));
  committed = true;
  return ZipWritten{out.bytes, out.hash.Hex()};
}

}  // namespace hv::backup::internal
