#include "install/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/errno_text.h"
#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"
#include "install/fsstage.h"

#if !defined(_WIN32)
#include "platform/unique_fd.h"
#endif

namespace hv::install {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBlock = 1 << 20;
constexpr fs::perms kZipFileMode = static_cast<fs::perms>(0755);

std::string ArchiveText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// The error of a failed open: the OS reason when there is one.
Error OpenError(struct archive* a, const fs::path& path, std::string_view reader) {
  int err = archive_errno(a);
  std::string text = ArchiveText(a);
  if (err > 0 && text.rfind("Failed to open", 0) == 0) {
    return Error("open " + path.string() + ": " + std::strerror(err));
  }
  return Error(std::string(reader) + ": " + text);
}

std::string EntryName(struct archive_entry* e) {
  if (const char* u = archive_entry_pathname_utf8(e)) return u;
  if (const char* raw = archive_entry_pathname(e)) return raw;
  return {};
}

Error CapError(std::string_view kind, std::string_view name, int64_t cap) {
  return Error(std::string(kind) + " member " + Quote(name) + " exceeds the " + std::to_string(cap) +
               "-byte cap");
}

// Takes a piece of a member's bytes.
using Writer = std::function<Error(std::string_view)>;

// Copies the current entry's data into `write`, at most `cap` bytes; more
// data than that is refused. Holes of sparse entries are written as zeros.
// Errors come worded for the caller: the cap refusal as it is, the others
// wrapped "<kind> member %q: ".
Error CopyEntry(struct archive* a, const Writer& write, int64_t cap, std::string_view kind,
                std::string_view name) {
  static const std::string kZeros(64 * 1024, '\0');
  auto wrapped = [&](const Error& e) { return Wrap(e, std::string(kind) + " member " + Quote(name) + ": "); };
  int64_t written = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_OK) return wrapped(Error(ArchiveText(a)));
    if (offset > written) {
      if (offset > cap) return CapError(kind, name, cap);
      while (written < offset) {
        size_t n =
            static_cast<size_t>(std::min<int64_t>(offset - written, static_cast<int64_t>(kZeros.size())));
        if (Error w = write(std::string_view(kZeros.data(), n))) return wrapped(w);
        written += static_cast<int64_t>(n);
      }
    }
    if (written + static_cast<int64_t>(size) > cap) return CapError(kind, name, cap);
    if (Error w = write(std::string_view(static_cast<const char*>(buf), size))) return wrapped(w);
    written += static_cast<int64_t>(size);
  }
}

Error SetMode(const fs::path& p, fs::perms mode) {
  std::error_code ec;
  fs::permissions(p, mode, fs::perm_options::replace, ec);
  if (ec) return Error("chmod " + p.string() + ": " + ec.message());
  return {};
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

// An archive with no members is only its end-of-central-directory record,
// which libarchive does not recognise as a zip; look for that record, with
// zero entries, in the file's last 64 KiB + 22 bytes.
bool IsEmptyZip(const fs::path& path) {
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

Result<ArchivePtr> OpenZip(const fs::path& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return Error("zip: out of memory");
  archive_read_support_format_zip_seekable(a.get());
  if (OpenArchiveFile(a.get(), path, kReadBlock) != ARCHIVE_OK) {
    return OpenError(a.get(), path, "zip");
  }
  return a;
}

}  // namespace

int OpenArchiveFile(struct archive* a, const fs::path& path, size_t block) {
#if defined(_WIN32)
  return archive_read_open_filename_w(a, path.c_str(), block);
#else
  return archive_read_open_filename(a, path.c_str(), block);
#endif
}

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

Result<ZipReader> ZipReader::Open(const fs::path& path) {
  auto a = OpenZip(path);
  ZipReader r;
  r.path_ = path;
  if (!a.ok()) {
    if (IsEmptyZip(path)) return r;
    return a.error();
  }
  r.a_ = std::move(a).value().release();
  return r;
}

Result<bool> ZipReader::Next() {
  if (!a_) return false;
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return false;
  if (rc < ARCHIVE_WARN) return Error("zip: " + ArchiveText(a_));
  member_ = ZipMember{};
  member_.name = EntryName(e);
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

Result<size_t> ZipReader::Read(char* buf, size_t n) {
  if (!a_) return size_t{0};
  if (is_link_) {
    size_t k = std::min(n, link_text_.size() - link_off_);
    std::memcpy(buf, link_text_.data() + link_off_, k);
    link_off_ += k;
    return k;
  }
  la_ssize_t got = archive_read_data(a_, buf, n);
  if (got < 0) return Error("zip: " + ArchiveText(a_));
  return static_cast<size_t>(got);
}

Result<std::string> ZipReader::ReadAll(uint64_t limit) {
  std::string out;
  std::string buf(64 * 1024, '\0');
  while (out.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - out.size()));
    HV_ASSIGN_OR_RETURN(size_t got, Read(buf.data(), want));
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  return out;
}

// --- Extraction ------------------------------------------------------------

Error ExtractArchive(const fs::path& archive, std::string_view format, const fs::path& target) {
  if (format == "zip") return ExtractZip(archive, target);
  if (format == "tar.gz" || format == "tar.xz") return ExtractTar(archive, format, target);
  return Error("unsupported archive_format " + Quote(format));
}

Error ExtractZip(const fs::path& archive, const fs::path& target, int64_t member_cap) {
  HV_ASSIGN_OR_RETURN(ZipReader zip, ZipReader::Open(archive));
  for (;;) {
    HV_ASSIGN_OR_RETURN(bool more, zip.Next());
    if (!more) return {};
    const ZipMember& m = zip.member();
    HV_ASSIGN_OR_RETURN(fs::path out, MemberPath(target, m.name, "zip"));
    if (m.is_dir) {
      HV_TRY(MakeDirs(out));
      continue;
    }
    if (m.size_known && m.size > member_cap) return CapError("zip", m.name, member_cap);
    HV_TRY(MakeDirs(out.parent_path()));
    // extractZipFile: the member's bytes into a regular file, 0755.
    auto file = OutFile::Create(out);
    if (!file.ok()) return Wrap(file.error(), "zip member " + Quote(m.name) + ": ");
    std::string buf(kReadBlock, '\0');
    int64_t written = 0;
    Error err;
    for (;;) {
      auto got = zip.Read(buf.data(), buf.size());
      if (!got.ok()) {
        err = Wrap(got.error(), "zip member " + Quote(m.name) + ": ");
        break;
      }
      if (*got == 0) break;
      if (written + static_cast<int64_t>(*got) > member_cap) {
        err = CapError("zip", m.name, member_cap);
        break;
      }
      if (Error w = file->Write(std::string_view(buf.data(), *got))) {
        err = Wrap(w, "zip member " + Quote(m.name) + ": ");
        break;
      }
      written += static_cast<int64_t>(*got);
    }
    if (err) return err;
    if (Error c = file->Close()) return Wrap(c, "zip member " + Quote(m.name) + ": ");
    if (Error c = SetMode(out, kZipFileMode)) return Wrap(c, "zip member " + Quote(m.name) + ": ");
  }
}

// --- Tar -------------------------------------------------------------------

namespace {

// The archive's decompressed bytes, read once and handed to the tar reader
// through Read(), with the most recent ones kept. libarchive reads a member
// of a type it does not know as a regular file (the POSIX reading); the
// Part's rule skips such members, so the member's own type byte is looked up
// in its header here.
class TarStream {
 public:
  // Checks the compressed stream's header first, so that a file that is not
  // gzip (or xz) says so: "gzip: ..." / "xz: ..." only for a bad header.
  static Result<std::unique_ptr<TarStream>> Open(const fs::path& archive, bool gz) {
    HV_TRY(CheckCompressedHeader(archive, gz));
    auto s = std::unique_ptr<TarStream>(new TarStream());
    s->raw_.reset(archive_read_new());
    if (!s->raw_) return Error("tar: out of memory");
    struct archive* raw = s->raw_.get();
    if (gz) {
      archive_read_support_filter_gzip(raw);
    } else {
      archive_read_support_filter_xz(raw);
    }
    archive_read_support_format_raw(raw);
    if (OpenArchiveFile(raw, archive, kReadBlock) != ARCHIVE_OK)
      return OpenError(raw, archive, gz ? "gzip" : "xz");
    const int want = gz ? ARCHIVE_FILTER_GZIP : ARCHIVE_FILTER_XZ;
    if (archive_filter_code(raw, 0) != want) {
      return Error(gz ? "gzip: invalid header" : "xz: invalid header magic bytes");
    }
    struct archive_entry* e = nullptr;
    if (archive_read_next_header(raw, &e) < ARCHIVE_WARN) return Error(ArchiveText(raw));
    return s;
  }

  // libarchive's read callback of the tar reader.
  static la_ssize_t Read(struct archive* tar, void* self, const void** buf) {
    auto* s = static_cast<TarStream*>(self);
    la_ssize_t n = archive_read_data(s->raw_.get(), s->chunk_.data(), s->chunk_.size());
    if (n < 0) {
      archive_set_error(tar, EIO, "%s", ArchiveText(s->raw_.get()).c_str());
      return -1;
    }
    s->kept_.append(s->chunk_.data(), static_cast<size_t>(n));
    if (s->kept_.size() > 2 * kKeep) {
      const size_t drop = s->kept_.size() - kKeep;
      s->kept_.erase(0, drop);
      s->kept_from_ += static_cast<int64_t>(drop);
    }
    *buf = s->chunk_.data();
    return n;
  }

  // The type byte of the member whose headers start at `offset` of the
  // decompressed stream, past its extension headers (pax, GNU long names).
  Result<char> Typeflag(int64_t offset) const {
    int64_t at = offset;
    for (int hops = 0; hops < kMaxExtensionHeaders; ++hops) {
      if (at < kept_from_ || at + kBlock > kept_from_ + static_cast<int64_t>(kept_.size())) {
        return Error("tar: header at offset " + std::to_string(at) + " is out of reach");
      }
      const char* h = kept_.data() + (at - kept_from_);
      const char type = h[kTypeflagOffset];
      if (std::string_view("xgXLKAV").find(type) == std::string_view::npos || type == '\0') return type;
      const int64_t size = HeaderSize(h + kSizeOffset);
      if (size < 0) return Error("tar: bad size in an extension header");
      at += kBlock + (size + kBlock - 1) / kBlock * kBlock;
    }
    return Error("tar: too many extension headers");
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  // Far more than a member's headers take (libarchive refuses long-name
  // headers over 1 MiB).
  static constexpr size_t kKeep = 8 << 20;
  static constexpr int64_t kBlock = 512;
  static constexpr size_t kSizeOffset = 124;
  static constexpr size_t kTypeflagOffset = 156;
  static constexpr int kMaxExtensionHeaders = 16;

  TarStream() = default;

  static Error CheckCompressedHeader(const fs::path& archive, bool gz) {
    std::ifstream f(archive, std::ios::binary);
    if (!f) return Error("open " + archive.string() + ": " + std::strerror(errno ? errno : ENOENT));
    unsigned char magic[10] = {0};
    f.read(reinterpret_cast<char*>(magic), sizeof magic);
    const auto got = f.gcount();
    if (gz) {
      // ID1, ID2 and the deflate method, as a gzip reader checks them.
      if (got == 0) return Error("gzip: EOF");
      if (got < 10) return Error("gzip: unexpected EOF");
      if (magic[0] != 0x1f || magic[1] != 0x8b || magic[2] != 8) return Error("gzip: invalid header");
      return {};
    }
    static const unsigned char kXz[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    if (got < 6) return Error("xz: unexpected EOF");
    if (std::memcmp(magic, kXz, 6) != 0) return Error("xz: invalid header magic bytes");
    return {};
  }

  // A numeric header field: octal text, or base-256 when its first byte has
  // the high bit set. -1 when it is neither.
  static int64_t HeaderSize(const char* field) {
    constexpr size_t kLen = 12;
    const auto* u = reinterpret_cast<const unsigned char*>(field);
    if (u[0] & 0x80) {
      int64_t v = u[0] & 0x3f;
      for (size_t i = 1; i < kLen; ++i) {
        if (v > (INT64_MAX >> 8)) return -1;
        v = (v << 8) | u[i];
      }
      return v;
    }
    int64_t v = 0;
    size_t i = 0;
    while (i < kLen && field[i] == ' ') ++i;
    for (; i < kLen && field[i] >= '0' && field[i] <= '7'; ++i) v = v * 8 + (field[i] - '0');
    return v;
  }

  ArchivePtr raw_;
  std::vector<char> chunk_ = std::vector<char>(kChunk);
  std::string kept_;  // the stream's bytes from kept_from_ on
  int64_t kept_from_ = 0;
};

enum class TarKind { kRegular, kDirectory, kSymlink, kHardlink, kOther };

// Types '0' and NUL are regular files (NUL with a name ending in a slash, a
// directory); '1' and '2' links; '5' a directory; everything else, FIFOs,
// devices, contiguous files and types nobody defined, is skipped.
TarKind KindOf(char type, struct archive_entry* e) {
  switch (type) {
    case '0':
    case '\0':
      return archive_entry_filetype(e) == AE_IFDIR ? TarKind::kDirectory : TarKind::kRegular;
    case '1':
      return TarKind::kHardlink;
    case '2':
      return TarKind::kSymlink;
    case '5':
      return TarKind::kDirectory;
    default:
      return TarKind::kOther;
  }
}

Error LinkRefused(std::string_view name) {
  return Error("tar member " + Quote(name) + " is a link; links are not permitted");
}

// The cleaned, relative, slash-separated name of a member that passed
// MemberPath(), as its path elements; empty for the target itself.
std::vector<std::string> Elements(std::string_view name) {
  std::string cleaned = CleanSlashPath(ToSlash(name));
  while (!cleaned.empty() && cleaned.front() == '/') cleaned.erase(0, 1);
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string::npos) j = cleaned.size();
    std::string part = cleaned.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

using Elems = std::vector<std::string>;

Elems Parent(const Elems& e) { return Elems(e.begin(), e.end() - (e.empty() ? 0 : 1)); }

#if defined(_WIN32)

// Windows keeps the specified rule: a tar link is refused, and members are
// plain files under the target.
class Tree {
 public:
  static Result<Tree> Open(const fs::path& root) {
    HV_TRY(MakeDirs(root));
    Tree t;
    t.root_ = root;
    return t;
  }
  Error Directory(const Elems& e) const { return MakeDirs(PathOf(e)); }
  Error Symlink(std::string_view name, const Elems&, std::string_view) const { return LinkRefused(name); }
  Error Hardlink(std::string_view name, const Elems&, std::string_view) const { return LinkRefused(name); }
  Error Regular(const Elems& e, fs::perms mode, const std::function<Error(const Writer&)>& fill) const {
    HV_TRY(MakeDirs(PathOf(Parent(e))));
    HV_ASSIGN_OR_RETURN(OutFile file, OutFile::Create(PathOf(e)));
    HV_TRY(fill([&](std::string_view d) { return file.Write(d); }));
    HV_TRY(file.Close());
    return SetMode(PathOf(e), mode);
  }

 private:
  fs::path PathOf(const Elems& e) const {
    fs::path p = root_;
    for (const auto& s : e) p /= fs::u8path(s);
    return p;
  }
  fs::path root_;
};

#else

using platform::UniqueFd;

std::string Joined(const Elems& e, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < e.size(); ++i) out += (i ? "/" : "") + e[i];
  return out;
}

// The system's text for errno `e`, in the lower case of the agent's messages.
Error ErrnoError(int e) { return Error(ErrnoText(e)); }

// The extraction root, held open. Every path below it is reached one element
// at a time with O_NOFOLLOW, so nothing is ever created, written or linked
// through a symbolic link, whoever made the link.
class Tree {
 public:
  static Result<Tree> Open(const fs::path& root) {
    HV_TRY(MakeDirs(root));
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Wrap(ErrnoError(errno), "open " + root.string() + ": ");
    Tree t;
    t.root_ = UniqueFd(fd);
    return t;
  }

  Error Directory(const Elems& e) const { return Dir(e, e.size(), true).error(); }

  Error Regular(const Elems& e, fs::perms mode, const std::function<Error(const Writer&)>& fill) const {
    if (e.empty()) return ErrnoError(EISDIR);
    HV_ASSIGN_OR_RETURN(UniqueFd dir, Dir(e, e.size() - 1, true));
    const auto bits = static_cast<mode_t>(mode);
    UniqueFd file(
        ::openat(dir.get(), e.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, bits));
    if (file.get() < 0) return Refusal(errno, e, e.size());
    HV_TRY(fill([&](std::string_view d) { return WriteAll(file.get(), d); }));
    if (::fchmod(file.get(), bits) != 0) return ErrnoError(errno);
    if (::close(file.Release()) != 0) return ErrnoError(errno);
    return {};
  }

  // A symbolic link whose target, resolved from the link's own directory
  // through the links already made, stays inside the root.
  Error Symlink(std::string_view name, const Elems& e, std::string_view target) const {
    const std::string t = ToSlash(target);
    if (e.empty() || t.empty() || t.front() == '/' || HasVolumeName(t)) return LinkRefused(name);
    Elems at = Parent(e);
    int budget = kMaxLinkHops;
    if (!Resolve(at, t, budget)) return LinkRefused(name);
    HV_ASSIGN_OR_RETURN(UniqueFd dir, Dir(e, e.size() - 1, true));
    if (::symlinkat(t.c_str(), dir.get(), e.back().c_str()) != 0) return ErrnoError(errno);
    return {};
  }

  // A hard link to an earlier regular member inside the tree.
  Error Hardlink(std::string_view name, const Elems& e, std::string_view target) const {
    if (e.empty() || target.empty()) return LinkRefused(name);
    const std::string t = ToSlash(target);
    if (HasVolumeName(t) || EscapesRoot(CleanSlashPath(t))) return LinkRefused(name);
    const Elems from = Elements(t);
    if (from.empty()) return LinkRefused(name);
    auto from_dir = Dir(from, from.size() - 1, false);
    if (!from_dir.ok()) return LinkRefused(name);
    struct stat st {};
    if (::fstatat(from_dir->get(), from.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      return LinkRefused(name);
    }
    HV_ASSIGN_OR_RETURN(UniqueFd dir, Dir(e, e.size() - 1, true));
    if (::linkat(from_dir->get(), from.back().c_str(), dir.get(), e.back().c_str(), 0) != 0) {
      return ErrnoError(errno);
    }
    return {};
  }

 private:
  static constexpr int kMaxLinkHops = 40;

  static Error WriteAll(int fd, std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::write(fd, d.data(), d.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno);
      }
      d.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // The error for a failed open of element `n - 1` of `e`: a symbolic link
  // there is named as such.
  Error Refusal(int err, const Elems& e, size_t n) const {
    if (err == ELOOP || err == ENOTDIR) {
      auto dir = Dir(e, n - 1, false);
      struct stat st {};
      if (dir.ok() && ::fstatat(dir->get(), e[n - 1].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Error(Quote(Joined(e, n)) + " is a symbolic link; nothing is written through a link");
      }
    }
    return ErrnoError(err);
  }

  // The directory made of the first `n` elements of `e`, created (0755)
  // where missing when `create`.
  Result<UniqueFd> Dir(const Elems& e, size_t n, bool create) const {
    UniqueFd cur(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (cur.get() < 0) return ErrnoError(errno);
    for (size_t i = 0; i < n; ++i) {
      const char* name = e[i].c_str();
      int fd = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(cur.get(), name, 0755) != 0 && errno != EEXIST) return ErrnoError(errno);
        fd = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && ::fchmod(fd, 0755) != 0) {
          const int err = errno;
          ::close(fd);
          return ErrnoError(err);
        }
      }
      if (fd < 0) return Refusal(errno, e, i + 1);
      cur = UniqueFd(fd);
    }
    return cur;
  }

  // The text of the symbolic link at `e`, nothing when there is none.
  std::optional<std::string> LinkText(const Elems& e) const {
    auto dir = Dir(e, e.size() - 1, false);
    if (!dir.ok()) return std::nullopt;
    char buf[4096];
    ssize_t n = ::readlinkat(dir->get(), e.back().c_str(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  bool IsDir(const Elems& e) const { return Dir(e, e.size(), false).ok(); }

  // Walks `target` from the directory `at` as the kernel would, through the
  // links already in the tree. False when it would leave the root, passes
  // ".." over an element that does not exist yet (a link made there later
  // could move it), or takes too many hops.
  bool Resolve(Elems& at, std::string_view target, int& budget) const {
    size_t i = 0;
    while (i <= target.size()) {
      size_t j = target.find('/', i);
      if (j == std::string_view::npos) j = target.size();
      const std::string_view part = target.substr(i, j - i);
      i = j + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (at.empty() || !IsDir(at)) return false;
        at.pop_back();
        continue;
      }
      at.emplace_back(part);
      if (std::optional<std::string> text = LinkText(at)) {
        at.pop_back();
        const std::string t = ToSlash(*text);
        if (--budget < 0 || t.empty() || t.front() == '/' || HasVolumeName(t)) return false;
        if (!Resolve(at, t, budget)) return false;
      }
    }
    return true;
  }

  UniqueFd root_;
};

#endif

}  // namespace

Error ExtractTar(const fs::path& archive, std::string_view format, const fs::path& target,
                 int64_t member_cap) {
  const bool gz = format == "tar.gz";
  if (!gz && format != "tar.xz") return Error("unsupported tar format " + Quote(format));
  HV_ASSIGN_OR_RETURN(std::unique_ptr<TarStream> stream, TarStream::Open(archive, gz));

  ArchivePtr a(archive_read_new());
  if (!a) return Error("tar: out of memory");
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open(a.get(), stream.get(), nullptr, &TarStream::Read, nullptr) != ARCHIVE_OK) {
    return Error(ArchiveText(a.get()));
  }
  std::optional<Tree> tree;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return Error(ArchiveText(a.get()));
    const std::string name = EntryName(e);
    HV_TRY(MemberPath(target, name, "tar").error());
    HV_ASSIGN_OR_RETURN(char type, stream->Typeflag(archive_read_header_position(a.get())));
    const TarKind kind = KindOf(type, e);
    if (kind == TarKind::kOther) continue;
    if (kind == TarKind::kRegular && archive_entry_size(e) > member_cap)
      return CapError("tar", name, member_cap);
    if (!tree) {
      auto opened = Tree::Open(target);
      if (!opened.ok()) return Wrap(opened.error(), "tar member " + Quote(name) + ": ");
      tree.emplace(std::move(*opened));
    }
    const Elems elems = Elements(name);
    Error err;
    switch (kind) {
      case TarKind::kDirectory:
        err = tree->Directory(elems);
        break;
      case TarKind::kSymlink: {
        const char* t = archive_entry_symlink_utf8(e);
        if (t == nullptr) t = archive_entry_symlink(e);
        err = tree->Symlink(name, elems, t ? t : "");
        break;
      }
      case TarKind::kHardlink: {
        const char* t = archive_entry_hardlink_utf8(e);
        if (t == nullptr) t = archive_entry_hardlink(e);
        err = tree->Hardlink(name, elems, t ? t : "");
        break;
      }
      case TarKind::kRegular: {
        // writeTarFile: the header's permission bits, 0644 when there are none.
        fs::perms mode = static_cast<fs::perms>(archive_entry_perm(e) & 0777);
        if (mode == fs::perms::none) mode = hv::kFileMode;
        err = tree->Regular(elems, mode, [&](const Writer& write) {
          return CopyEntry(a.get(), write, member_cap, "tar", name);
        });
        break;
      }
      case TarKind::kOther:
        break;
    }
    if (!err) continue;
    // The refusals and the cap error are worded already.
    if (err.message().rfind("tar member ", 0) == 0) return err;
    return Wrap(err, "tar member " + Quote(name) + ": ");
  }
}

Error ValidateZip(const fs::path& path) {
  HV_ASSIGN_OR_RETURN(ZipReader zip, ZipReader::Open(path));
  HV_ASSIGN_OR_RETURN(bool any, zip.Next());
  if (!any) return Error("zip archive is empty");
  return {};
}

Error WriteZipEntry(ZipReader& zip, const fs::path& dest, int64_t cap) {
  const ZipMember& m = zip.member();
  if (m.size_known && m.size > cap) return CapError("zip", m.name, cap);
  if (dest.has_parent_path()) HV_TRY(MakeDirs(dest.parent_path()));
  HV_ASSIGN_OR_RETURN(OutFile partial, CreatePartial(dest));
  const fs::path tmp = partial.path();
  auto fail = [&](Error e) {
    if (partial.IsOpen()) (void)partial.Close();
    RemoveQuietly(tmp);
    return e;
  };
  std::string buf(kReadBlock, '\0');
  int64_t written = 0;
  for (;;) {
    auto got = zip.Read(buf.data(), buf.size());
    if (!got.ok()) return fail(got.error());
    if (*got == 0) break;
    if (written + static_cast<int64_t>(*got) > cap) return fail(CapError("zip", m.name, cap));
    if (Error w = partial.Write(std::string_view(buf.data(), *got))) return fail(w);
    written += static_cast<int64_t>(*got);
  }
  if (Error c = partial.Close()) return fail(c);
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (ec) return fail(Error("rename " + tmp.string() + " " + dest.string() + ": " + ec.message()));
  return {};
}

}  // namespace hv::install
