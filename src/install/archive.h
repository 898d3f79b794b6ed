// Reading zip, gzip-compressed tar and xz-compressed tar archives
// (libarchive), and extracting them under path discipline.
//
// Extraction never writes outside the target: member names pass
// MemberPath() (absolute names and escapes refused, the Windows rules on
// every platform). Zip members that are not directories become regular
// files holding their bytes. Tar members keep their permission bits; tar
// types other than regular files, directories and links (FIFOs, devices,
// types nobody defined) are skipped. On POSIX a tar symbolic link is made
// only when its target is relative and, resolved from the link's directory
// through the links already made, stays inside the target; a hard link only
// to an earlier regular member; every other link is refused. Nothing is ever
// created or written through a symbolic link: paths below the target are
// opened one element at a time without following links. On Windows every tar
// link is refused. A member larger than the cap is refused before any byte
// of it is written. Extraction stops at the first refused or failed member;
// what was written before stays, so callers extract into a staging
// directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

struct archive;

namespace hv::install {

// Opens the archive file at `path` for reading with libarchive, in blocks of
// `block` bytes, whatever characters its path holds (the wide-character call
// on Windows). Returns libarchive's status.
int OpenArchiveFile(struct archive* a, const std::filesystem::path& path, size_t block);

// The largest regular member extracted from an archive (512 MiB).
inline constexpr int64_t kArchiveMemberCap = int64_t{512} << 20;

struct ZipMember {
  std::string name;         // as stored, UTF-8
  bool is_dir = false;      // name ends in "/" or the attributes say so
  bool size_known = false;  // the central directory declares a size
  int64_t size = 0;         // declared uncompressed size
};

// A zip archive read member by member, in the order of the archive.
class ZipReader {
 public:
  ZipReader();
  ~ZipReader();
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;

  // Errors: "open <path>: <reason>", or "zip: <reason>" for a file that is
  // not a readable zip archive.
  static Result<ZipReader> Open(const std::filesystem::path& path);

  // Moves to the next member; false at the end of the archive.
  Result<bool> Next();
  const ZipMember& member() const { return member_; }

  // The current member's bytes, a piece at a time; 0 at its end. A zip
  // member stored as a symbolic link reads as the link's text.
  Result<size_t> Read(char* buf, size_t n);
  // At most `limit` bytes of the current member.
  Result<std::string> ReadAll(uint64_t limit);

 private:
  struct archive* a_ = nullptr;  // null for an archive without members
  std::filesystem::path path_;
  ZipMember member_;
  std::string link_text_;  // the data of a symbolic-link member
  size_t link_off_ = 0;
  bool is_link_ = false;
};

// `ExtractZip` for "zip", `ExtractTar` for "tar.gz" and "tar.xz"; any other
// word: "unsupported archive_format %q". The target need not exist.
Error ExtractArchive(const std::filesystem::path& archive, std::string_view format,
                     const std::filesystem::path& target);

// Errors: the reader's, "zip member %q has an absolute path",
// "zip member %q escapes the target dir", "zip member %q exceeds the %d-byte
// cap", "zip member %q: %w".
Error ExtractZip(const std::filesystem::path& archive, const std::filesystem::path& target,
                 int64_t member_cap = kArchiveMemberCap);

// `format` is "tar.gz" or "tar.xz" ("unsupported tar format %q" otherwise).
// Errors: "gzip: %w" / "xz: %w" for a bad compressed header only, the
// reader's own for a damaged stream or archive, "tar member %q has an
// absolute path", "... escapes the target dir", "... exceeds the %d-byte
// cap", "... is a link; links are not permitted" (a link that is not made,
// see above), "tar member %q: %w" (including a path through a symbolic
// link).
Error ExtractTar(const std::filesystem::path& archive, std::string_view format,
                 const std::filesystem::path& target, int64_t member_cap = kArchiveMemberCap);

// The file opens as a zip archive (the reader's error otherwise) with at
// least one member ("zip archive is empty").
Error ValidateZip(const std::filesystem::path& path);

// Writes the current member of `zip` to `dest` whole or not at all: the
// member-cap refusal, the destination's directory (0755), a partial file
// beside `dest` renamed over it. Errors are returned unwrapped; the partial
// file is deleted on every failure.
Error WriteZipEntry(ZipReader& zip, const std::filesystem::path& dest, int64_t cap = kArchiveMemberCap);

}  // namespace hv::install
