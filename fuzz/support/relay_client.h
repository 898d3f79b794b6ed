// The relay client taken out of an archive as the agent does it, for the
// archive targets: only the client and its digest record are written, in
// the tools folder, and a client that was extracted matches its record.
#pragma once

#include <cstdint>
#include <filesystem>

#include "fuzz/support/fuzz_support.h"
#include "relay/download.h"

namespace hv::fuzzing {

inline void CheckRelayClient(const std::filesystem::path& sandbox, const std::filesystem::path& archive,
                             relay::ArchiveKind kind, int64_t cap) {
  relay::FrpRelease release;
  release.version = "0.69.1";
  release.archive_name = archive.filename().string();
  release.kind = kind;
  release.member = "frpc";
  release.installed_name = "frpc-0.69.1";
  release.member_cap = cap;
  const std::filesystem::path tools = sandbox / "tools";
  std::filesystem::create_directories(tools);
  const auto kept = Snapshot(sandbox);
  const std::filesystem::path target = tools / release.installed_name;
  const Error err = relay::internal::ExtractMember(archive, release, target);
  CheckConfined(sandbox, tools, kept, false, cap);
  if (!err && !relay::internal::ClientMatchesRecord(target))
    Fail("extracted client does not match its record");
}

}  // namespace hv::fuzzing
