// Arbitrary bytes as a tar archive, compressed here with gzip (bytes that
// already start like gzip or xz are taken as they are), then extracted as a
// runtime archive is and searched for the relay client as its archive is.
// What is written stays inside the target: links only where they resolve
// inside it, no special files, nothing beyond the cap.

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/relay_client.h"
#include "install/archive.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hv::fuzzing::CheckConfined;
using hv::fuzzing::Fail;
using hv::fuzzing::Snapshot;

constexpr int64_t kCap = 64 << 10;

// `bytes` as one gzip stream.
std::string Gzip(std::string_view bytes) {
  std::string out(bytes.size() + bytes.size() / 8 + 1024, '\0');
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) Fail("gzip open");
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
  if (archive_write_header(a, e) != ARCHIVE_OK) Fail("gzip header", archive_error_string(a));
  if (!bytes.empty() && archive_write_data(a, bytes.data(), bytes.size()) < 0) Fail("gzip data");
  archive_entry_free(e);
  if (archive_write_close(a) != ARCHIVE_OK) Fail("gzip close", archive_error_string(a));
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool xz = bytes.starts_with(
      "\xFD"
      "7zXZ");
  const bool gz = bytes.starts_with("\x1F\x8B");
  const fs::path sandbox = hv::fuzzing::FreshDir("tar");
  const fs::path archive = sandbox / (xz ? "in.tar.xz" : "in.tar.gz");
  hv::testing::PutFile(archive, xz || gz ? std::string(bytes) : Gzip(bytes));

  const fs::path root = sandbox / "runtime";
  const auto kept = Snapshot(sandbox);
  (void)hv::install::ExtractTar(archive, xz ? "tar.xz" : "tar.gz", root, kCap);
  CheckConfined(sandbox, root, kept, true, kCap);

  if (!xz) hv::fuzzing::CheckRelayClient(sandbox, archive, hv::relay::ArchiveKind::kTarGz, kCap);
  return 0;
}
