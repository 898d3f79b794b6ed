#include "install/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/file.h"
#include "core/format.h"
#include "install/fsstage.h"
#include "install/paths.h"

namespace hv::install {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBlock = 1 << 20;
constexpr fs::perms kZipFileMode = static_cast<fs::perms>(0755);

std::string archive_text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// The error of a failed open: the OS reason when there is one.
Error open_error(struct archive* a, const fs::path& path, std::string_view reader) {
  int err = archive_errno(a);
  std::string text = archive_text(a);
  if (err > 0 && text.rfind("Failed to open", 0) == 0) {
    return Error("open " + path.string() + ": " + std::strerror(err));
  }
  return Error(std::string(reader) + ": " + text);
}

std::string entry_name(struct archive_entry* e) {
  if (const char* u = archive_entry_pathname_utf8(e)) return u;
  if (const char* raw = archive_entry_pathname(e)) return raw;
  return {};
}

Error cap_error(std::string_view kind, std::string_view name, int64_t cap) {
  return Error(std::string(kind) + " member " + quote(name) + " exceeds the " + std::to_string(cap) +
               "-byte cap");
}

// Copies the current entry's data into `out`, at most `cap` bytes; more
// data than that is refused. Holes of sparse entries are written as zeros.
// Errors come worded for the caller: the cap refusal as it is, the others
// wrapped "<kind> member %q: ".
Error copy_entry(struct archive* a, OutFile& out, int64_t cap, std::string_view kind, std::string_view name) {
  static const std::string zeros(64 * 1024, '\0');
  auto wrapped = [&](const Error& e) { return wrap(e, std::string(kind) + " member " + quote(name) + ": "); };
  int64_t written = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_OK) return wrapped(Error(archive_text(a)));
    if (offset > written) {
      if (offset > cap) return cap_error(kind, name, cap);
      while (written < offset) {
        size_t n =
            static_cast<size_t>(std::min<int64_t>(offset - written, static_cast<int64_t>(zeros.size())));
        if (Error w = out.write(std::string_view(zeros.data(), n))) return wrapped(w);
        written += static_cast<int64_t>(n);
      }
    }
    if (written + static_cast<int64_t>(size) > cap) return cap_error(kind, name, cap);
    if (Error w = out.write(std::string_view(static_cast<const char*>(buf), size))) return wrapped(w);
    written += static_cast<int64_t>(size);
  }
}

Error set_mode(const fs::path& p, fs::perms mode) {
  std::error_code ec;
  fs::permissions(p, mode, fs::perm_options::replace, ec);
  if (ec) return Error("chmod " + p.string() + ": " + ec.message());
  return {};
}

int open_file(struct archive* a, const fs::path& path) {
#if defined(_WIN32)
  return archive_read_open_filename_w(a, path.c_str(), kReadBlock);
#else
  return archive_read_open_filename(a, path.c_str(), kReadBlock);
#endif
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

// An archive with no members is only its end-of-central-directory record,
// which libarchive does not recognise as a zip; look for that record, with
// zero entries, in the file's last 64 KiB + 22 bytes.
bool is_empty_zip(const fs::path& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  const std::streamoff size = f.tellg();
  const std::streamoff window = std::min<std::streamoff>(size, 0xFFFF + 22);
  if (window < 22) return false;
  std::string tail(static_cast<size_t>(window), '\0');
  f.seekg(size - window);
  if (!f.read(tail.data(), window)) return false;
  for (size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (tail.compare(i, 4, "PK\x05\x06") != 0) continue;
    auto u16 = [&](size_t off) {
      return static_cast<unsigned>(static_cast<unsigned char>(tail[i + off])) |
             static_cast<unsigned>(static_cast<unsigned char>(tail[i + off + 1])) << 8;
    };
    const size_t comment = u16(20);
    return i + 22 + comment == tail.size() && u16(8) == 0 && u16(10) == 0;
  }
  return false;
}

Result<ArchivePtr> open_zip(const fs::path& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return Error("zip: out of memory");
  archive_read_support_format_zip_seekable(a.get());
  if (open_file(a.get(), path) != ARCHIVE_OK) {
    return open_error(a.get(), path, "zip");
  }
  return a;
}

}  // namespace

// --- ZipReader -------------------------------------------------------------

ZipReader::ZipReader() = default;

ZipReader::~ZipReader() {
  if (a_) archive_read_free(a_);
}

ZipReader::ZipReader(ZipReader&& o) noexcept
    : a_(o.a_),
      path_(std::move(o.path_)),
      member_(std::move(o.member_)),
      link_text_(std::move(o.link_text_)),
      link_off_(o.link_off_),
      is_link_(o.is_link_) {
  o.a_ = nullptr;
}

ZipReader& ZipReader::operator=(ZipReader&& o) noexcept {
  if (this != &o) {
    if (a_) archive_read_free(a_);
    a_ = o.a_;
    o.a_ = nullptr;
    path_ = std::move(o.path_);
    member_ = std::move(o.member_);
    link_text_ = std::move(o.link_text_);
    link_off_ = o.link_off_;
    is_link_ = o.is_link_;
  }
  return *this;
}

Result<ZipReader> ZipReader::open(const fs::path& path) {
  auto a = open_zip(path);
  ZipReader r;
  r.path_ = path;
  if (!a.ok()) {
    if (is_empty_zip(path)) return r;
    return a.error();
  }
  r.a_ = std::move(a).value().release();
  return r;
}

Result<bool> ZipReader::next() {
  if (!a_) return false;
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return false;
  if (rc < ARCHIVE_WARN) return Error("zip: " + archive_text(a_));
  member_ = ZipMember{};
  member_.name = entry_name(e);
  member_.is_dir = archive_entry_filetype(e) == AE_IFDIR || member_.name.ends_with("/");
  member_.size_known = archive_entry_size_is_set(e) != 0;
  member_.size = member_.size_known ? archive_entry_size(e) : 0;
  is_link_ = archive_entry_filetype(e) == AE_IFLNK;
  link_text_.clear();
  link_off_ = 0;
  if (is_link_) {
    const char* t = archive_entry_symlink_utf8(e);
    if (!t) t = archive_entry_symlink(e);
    link_text_ = t ? t : "";
    if (!member_.size_known || member_.size == 0) {
      member_.size_known = true;
      member_.size = static_cast<int64_t>(link_text_.size());
    }
  }
  return true;
}

Result<size_t> ZipReader::read(char* buf, size_t n) {
  if (!a_) return size_t{0};
  if (is_link_) {
    size_t k = std::min(n, link_text_.size() - link_off_);
    std::memcpy(buf, link_text_.data() + link_off_, k);
    link_off_ += k;
    return k;
  }
  la_ssize_t got = archive_read_data(a_, buf, n);
  if (got < 0) return Error("zip: " + archive_text(a_));
  return static_cast<size_t>(got);
}

Result<std::string> ZipReader::readAll(uint64_t limit) {
  std::string out;
  std::string buf(64 * 1024, '\0');
  while (out.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - out.size()));
    HV_ASSIGN_OR_RETURN(size_t got, read(buf.data(), want));
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  return out;
}

// --- Extraction ------------------------------------------------------------

Error extractArchive(const fs::path& archive, std::string_view format, const fs::path& target) {
  if (format == "zip") return extractZip(archive, target);
  if (format == "tar.gz" || format == "tar.xz") return extractTar(archive, format, target);
  return Error("unsupported archive_format " + quote(format));
}

Error extractZip(const fs::path& archive, const fs::path& target, int64_t memberCap) {
  HV_ASSIGN_OR_RETURN(ZipReader zip, ZipReader::open(archive));
  for (;;) {
    HV_ASSIGN_OR_RETURN(bool more, zip.next());
    if (!more) return {};
    const ZipMember& m = zip.member();
    HV_ASSIGN_OR_RETURN(fs::path out, memberPath(target, m.name, "zip"));
    if (m.is_dir) {
      HV_TRY(make_dirs(out));
      continue;
    }
    if (m.size_known && m.size > memberCap) return cap_error("zip", m.name, memberCap);
    HV_TRY(make_dirs(out.parent_path()));
    // extractZipFile: the member's bytes into a regular file, 0755.
    auto file = OutFile::create(out);
    if (!file.ok()) return wrap(file.error(), "zip member " + quote(m.name) + ": ");
    std::string buf(kReadBlock, '\0');
    int64_t written = 0;
    Error err;
    for (;;) {
      auto got = zip.read(buf.data(), buf.size());
      if (!got.ok()) {
        err = wrap(got.error(), "zip member " + quote(m.name) + ": ");
        break;
      }
      if (*got == 0) break;
      if (written + static_cast<int64_t>(*got) > memberCap) {
        err = cap_error("zip", m.name, memberCap);
        break;
      }
      if (Error w = file->write(std::string_view(buf.data(), *got))) {
        err = wrap(w, "zip member " + quote(m.name) + ": ");
        break;
      }
      written += static_cast<int64_t>(*got);
    }
    if (err) return err;
    if (Error c = file->close()) return wrap(c, "zip member " + quote(m.name) + ": ");
    if (Error c = set_mode(out, kZipFileMode)) return wrap(c, "zip member " + quote(m.name) + ": ");
  }
}

Error extractTar(const fs::path& archive, std::string_view format, const fs::path& target,
                 int64_t memberCap) {
  const bool gz = format == "tar.gz";
  if (!gz && format != "tar.xz") return Error("unsupported tar format " + quote(format));

  // The compressed stream's header is checked here, so that a file that is
  // not gzip (or xz) says so instead of "unrecognized archive".
  {
    std::ifstream f(archive, std::ios::binary);
    if (!f) return Error("open " + archive.string() + ": " + std::strerror(errno ? errno : ENOENT));
    unsigned char magic[6] = {0};
    f.read(reinterpret_cast<char*>(magic), sizeof magic);
    const auto got = f.gcount();
    if (gz) {
      if (got < 2) return Error("gzip: unexpected EOF");
      if (magic[0] != 0x1f || magic[1] != 0x8b) return Error("gzip: invalid header");
    } else {
      static const unsigned char kXz[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
      if (got < 6) return Error("xz: unexpected EOF");
      if (std::memcmp(magic, kXz, 6) != 0) return Error("xz: invalid header magic bytes");
    }
  }

  ArchivePtr a(archive_read_new());
  if (!a) return Error("tar: out of memory");
  if (gz) {
    archive_read_support_filter_gzip(a.get());
  } else {
    archive_read_support_filter_xz(a.get());
  }
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (open_file(a.get(), archive) != ARCHIVE_OK) {
    return open_error(a.get(), archive, gz ? "gzip" : "xz");
  }
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return Error(archive_text(a.get()));
    const std::string name = entry_name(e);
    HV_ASSIGN_OR_RETURN(fs::path out, memberPath(target, name, "tar"));
    const auto type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) != nullptr || type == AE_IFLNK) {
      return Error("tar member " + quote(name) + " is a link; links are not permitted");
    }
    if (type == AE_IFDIR) {
      HV_TRY(make_dirs(out));
      continue;
    }
    if (type != AE_IFREG) continue;  // FIFOs, devices, sockets: skipped
    if (archive_entry_size(e) > memberCap) return cap_error("tar", name, memberCap);
    if (Error d = make_dirs(out.parent_path())) return wrap(d, "tar member " + quote(name) + ": ");
    // writeTarFile: the header's permission bits, 0644 when there are none.
    fs::perms mode = static_cast<fs::perms>(archive_entry_perm(e) & 0777);
    if (mode == fs::perms::none) mode = hv::kFileMode;
    auto file = OutFile::create(out);
    if (!file.ok()) return wrap(file.error(), "tar member " + quote(name) + ": ");
    HV_TRY(copy_entry(a.get(), *file, memberCap, "tar", name));
    if (Error c = file->close()) return wrap(c, "tar member " + quote(name) + ": ");
    if (Error c = set_mode(out, mode)) return wrap(c, "tar member " + quote(name) + ": ");
  }
}

Error validateZip(const fs::path& path) {
  HV_ASSIGN_OR_RETURN(ZipReader zip, ZipReader::open(path));
  HV_ASSIGN_OR_RETURN(bool any, zip.next());
  if (!any) return Error("zip archive is empty");
  return {};
}

Error writeZipEntry(ZipReader& zip, const fs::path& dest, int64_t cap) {
  const ZipMember& m = zip.member();
  if (m.size_known && m.size > cap) return cap_error("zip", m.name, cap);
  if (dest.has_parent_path()) HV_TRY(make_dirs(dest.parent_path()));
  HV_ASSIGN_OR_RETURN(OutFile partial, createPartial(dest));
  const fs::path tmp = partial.path();
  auto fail = [&](Error e) {
    if (partial.is_open()) (void)partial.close();
    removeQuietly(tmp);
    return e;
  };
  std::string buf(kReadBlock, '\0');
  int64_t written = 0;
  for (;;) {
    auto got = zip.read(buf.data(), buf.size());
    if (!got.ok()) return fail(got.error());
    if (*got == 0) break;
    if (written + static_cast<int64_t>(*got) > cap) return fail(cap_error("zip", m.name, cap));
    if (Error w = partial.write(std::string_view(buf.data(), *got))) return fail(w);
    written += static_cast<int64_t>(*got);
  }
  if (Error c = partial.close()) return fail(c);
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (ec) return fail(Error("rename " + tmp.string() + " " + dest.string() + ": " + ec.message()));
  return {};
}

}  // namespace hv::install
