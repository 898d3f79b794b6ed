#include "relay/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <functional>
#include <system_error>

#include "core/digest.h"
#include "core/file.h"
#include "core/format.h"
#include "install/archive.h"
#include "install/download.h"
#include "install/fsstage.h"

#ifndef HV_FRP_BASE_URL
#define HV_FRP_BASE_URL "https://github.com/fatedier/frp/releases/download"
#endif
#ifndef HV_FRP_SHA256_LINUX_AMD64
#define HV_FRP_SHA256_LINUX_AMD64 ""
#endif
#ifndef HV_FRP_SHA256_LINUX_ARM64
#define HV_FRP_SHA256_LINUX_ARM64 ""
#endif
#ifndef HV_FRP_SHA256_WINDOWS_AMD64
#define HV_FRP_SHA256_WINDOWS_AMD64 ""
#endif

namespace hv::relay {

namespace fs = std::filesystem;

std::string FrpRelease::DownloadUrl() const { return base_url + "/v" + version + "/" + archive_name; }

FrpRelease PinnedFrpRelease() {
  FrpRelease r;
  r.version = "0.69.1";
  r.base_url = HV_FRP_BASE_URL;
#if defined(_WIN32)
  r.archive_name = "frp_" + r.version + "_windows_amd64.zip";
  r.kind = ArchiveKind::kZip;
  r.sha256 = HV_FRP_SHA256_WINDOWS_AMD64;
  r.member = "frpc.exe";
  r.installed_name = "frpc-" + r.version + ".exe";
#else
#if defined(__aarch64__)
  r.archive_name = "frp_" + r.version + "_linux_arm64.tar.gz";
  r.sha256 = HV_FRP_SHA256_LINUX_ARM64;
#elif defined(__x86_64__)
  r.archive_name = "frp_" + r.version + "_linux_amd64.tar.gz";
  r.sha256 = HV_FRP_SHA256_LINUX_AMD64;
#else
  // No published archive for this machine: nothing to pin, so no download.
  r.archive_name = "frp_" + r.version + "_linux_unsupported.tar.gz";
#endif
  r.kind = ArchiveKind::kTarGz;
  r.member = "frpc";
  r.installed_name = "frpc-" + r.version;
#endif
  return r;
}

namespace internal {

namespace {

constexpr size_t kCopyBlock = 64 * 1024;

std::string_view MemberWord(ArchiveKind k) { return k == ArchiveKind::kZip ? "zip" : "tar"; }

Error CapError(const FrpRelease& release, std::string_view entry) {
  return Error(fmt::format("relay: {} member {} exceeds the {}-byte cap", MemberWord(release.kind),
                           Quote(entry), release.member_cap));
}

// The last element of an archive name, "/" and "\" both separating.
std::string_view BaseName(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

// Copies at most the cap plus one byte into a partial file beside `target`,
// then sets 0755 and renames it into place; an empty member is refused.
// Returns the digest of the bytes.
Result<std::string> WriteMemberAtomically(const ReadFn& read, const fs::path& target,
                                          const FrpRelease& release, std::string_view entry) {
  const std::string base = target.filename().string();
  auto partial = install::CreatePartial(target);
  if (!partial.ok()) return Wrap(partial.error(), "relay: create partial file: ");
  const fs::path tmp = partial->path();
  auto fail = [&](Error e) -> Error {
    if (partial->IsOpen()) (void)partial->Close();
    install::RemoveQuietly(tmp);
    return e;
  };
  Hasher hasher(DigestAlgo::kSha256);
  const uint64_t limit = static_cast<uint64_t>(release.member_cap) + 1;
  uint64_t copied = 0;
  std::string buf(kCopyBlock, '\0');
  while (copied < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - copied));
    auto got = read(buf.data(), want);
    if (!got.ok()) return fail(Wrap(got.error(), "relay: extract " + base + ": "));
    if (*got == 0) break;
    std::string_view chunk(buf.data(), *got);
    if (Error e = partial->Write(chunk)) return fail(Wrap(e, "relay: extract " + base + ": "));
    hasher.Update(chunk);
    copied += *got;
  }
  if (Error e = partial->Close()) return fail(Wrap(e, "relay: extract " + base + ": "));
  if (copied > static_cast<uint64_t>(release.member_cap)) return fail(CapError(release, entry));
  // An empty client never matches its record (see ClientMatchesRecord) and
  // would be extracted again before every start.
  if (copied == 0)
    return fail(Error(fmt::format("relay: {} member {} is empty", MemberWord(release.kind), Quote(entry))));
  std::error_code ec;
  fs::permissions(tmp, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec)
    return fail(Wrap(Error("chmod " + tmp.string() + ": " + ec.message()), "relay: chmod " + base + ": "));
  fs::rename(tmp, target, ec);
  if (ec) {
    return fail(Wrap(Error("rename " + tmp.string() + " " + target.string() + ": " + ec.message()),
                     "relay: finalize " + base + ": "));
  }
  return hasher.Hex();
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string ArchiveText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// The first regular member of a gzip-compressed tar whose base name is the
// release's member.
Result<std::string> ExtractFromTar(const fs::path& archive, const FrpRelease& release,
                                   const fs::path& target) {
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return Error("relay: open frp tar.gz: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (install::OpenArchiveFile(a.get(), archive, kCopyBlock) != ARCHIVE_OK) {
    return Wrap(Error(ArchiveText(a.get())), "relay: open frp tar.gz: ");
  }
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Wrap(Error(ArchiveText(a.get())), "relay: open frp tar.gz: ");
    const char* raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    // Only a regular member with its own bytes: links and directories are
    // never the client.
    if (BaseName(name) != release.member || archive_entry_filetype(e) != AE_IFREG ||
        archive_entry_hardlink(e) != nullptr) {
      continue;
    }
    if (archive_entry_size(e) > release.member_cap) return CapError(release, name);
    struct archive* ap = a.get();
    ReadFn read = [ap, &name](char* buf, size_t n) -> Result<size_t> {
      const la_ssize_t got = archive_read_data(ap, buf, n);
      if (got < 0) return Error("tar member " + Quote(name) + ": " + ArchiveText(ap));
      return static_cast<size_t>(got);
    };
    return WriteMemberAtomically(read, target, release, name);
  }
  return Error(fmt::format("relay: frp tar.gz carries no member {}", Quote(release.member)));
}

Result<std::string> ExtractFromZip(const fs::path& archive, const FrpRelease& release,
                                   const fs::path& target) {
  auto zip = install::ZipReader::Open(archive);
  if (!zip.ok()) return Wrap(zip.error(), "relay: open frp zip: ");
  for (;;) {
    auto more = zip->Next();
    if (!more.ok()) return Wrap(more.error(), "relay: open frp zip: ");
    if (!*more) break;
    const install::ZipMember& m = zip->member();
    if (m.is_dir || BaseName(m.name) != release.member) continue;
    if (m.size_known && m.size > release.member_cap) return CapError(release, m.name);
    const std::string name = m.name;
    install::ZipReader* z = &*zip;
    ReadFn read = [z, &name](char* buf, size_t n) -> Result<size_t> {
      auto got = z->Read(buf, n);
      if (!got.ok()) return Wrap(got.error(), "zip member " + Quote(name) + ": ");
      return *got;
    };
    return WriteMemberAtomically(read, target, release, name);
  }
  return Error(fmt::format("relay: frp zip carries no member {}", Quote(release.member)));
}

}  // namespace

fs::path DigestRecordPath(const fs::path& target) { return install::WithSuffix(target, ".sha256"); }

bool ClientMatchesRecord(const fs::path& target) {
  std::error_code ec;
  if (!fs::is_regular_file(target, ec) || fs::file_size(target, ec) == 0 || ec) return false;
  auto record = ReadFile(DigestRecordPath(target));
  if (!record.ok()) return false;
  std::string want = *record;
  while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
  if (want.size() != 64) return false;
  auto same = install::FileMatchesSha256(target, want);
  return same.ok() && *same;
}

Result<fs::path> EnsureFrpArchive(const Context& ctx, const fs::path& tools_dir, const FrpRelease& release,
                                  const net::Client& http) {
  const std::string version = release.version;
  install::DownloadVariant v;
  v.digest = DigestAlgo::kSha256;
  v.expected_digest = release.sha256;
  v.require_digest = true;
  v.dir_before_request = true;
  v.reuse = true;
  v.cap = release.download_cap;
  v.cap_is_error = true;
  install::DownloadWords& w = v.words;
  w.no_digest = [version] {
    return Error(fmt::format(
        "relay: this build pins no sha256 for frp {}; refusing to download an unverified relay client",
        version));
  };
  w.early_dir = [](const Error& e) { return Wrap(e, "relay: create tools dir: "); };
  w.transport = [version](const Error& e) {
    return Wrap(e, fmt::format("relay: download frp {}: ", version));
  };
  w.status = [version](int status) {
    return Error(fmt::format("relay: download frp {}: unexpected status {}", version, status));
  };
  w.partial = [](const Error& e) { return Wrap(e, "relay: create partial file: "); };
  w.cap_exceeded = [version](uint64_t cap) {
    return Error(fmt::format("relay: download frp {}: archive exceeds the {}-byte cap", version, cap));
  };
  w.digest = [version](const std::string& got, const std::string& want) {
    return Error(fmt::format("relay: frp {} sha256 mismatch: got {}, pinned {}", version, got, want));
  };
  w.close = [](const Error& e) { return Wrap(e, "relay: close partial file: "); };
  w.finalize = [](const Error& e) { return Wrap(e, "relay: finalize frp archive: "); };

  const fs::path dest = tools_dir / release.archive_name;
  auto got = install::VerifiedDownload(ctx, http, release.DownloadUrl(), dest, v);
  if (!got.ok()) return got.error();
  return dest;
}

Error ExtractMember(const fs::path& archive, const FrpRelease& release, const fs::path& target) {
  auto digest = release.kind == ArchiveKind::kZip ? ExtractFromZip(archive, release, target)
                                                  : ExtractFromTar(archive, release, target);
  if (!digest.ok()) return digest.error();
  if (Error e = AtomicWrite(DigestRecordPath(target), *digest + "\n")) {
    return Wrap(e, "relay: record digest of " + target.filename().string() + ": ");
  }
  return {};
}

Error VerifyOrRestoreClient(const fs::path& tools_dir, const FrpRelease& release) {
  const fs::path target = tools_dir / release.installed_name;
  if (ClientMatchesRecord(target)) return {};
  const fs::path archive = tools_dir / release.archive_name;
  auto pinned = install::FileMatchesSha256(archive, release.sha256);
  if (!pinned.ok() || !*pinned) {
    return Error(
        fmt::format("relay: {} does not match its recorded digest and no verified frp {} archive is at hand",
                    release.installed_name, release.version));
  }
  return ExtractMember(archive, release, target);
}

}  // namespace internal

Result<fs::path> EnsureFrpc(const Context& ctx, const fs::path& tools_dir, const FrpRelease& release,
                            std::shared_ptr<net::Transport> transport) {
  const fs::path target = tools_dir / release.installed_name;
  if (internal::ClientMatchesRecord(target)) return target;
  net::Client http({.timeout = release.timeout, .check_redirect = {}, .transport = std::move(transport)});
  HV_ASSIGN_OR_RETURN(fs::path archive, internal::EnsureFrpArchive(ctx, tools_dir, release, http));
  HV_TRY(internal::ExtractMember(archive, release, target));
  return target;
}

}  // namespace hv::relay
