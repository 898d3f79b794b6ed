// What the process tests share: the helper program they run as a child
// (process_tree_test_main.cc) and whether a process has gone.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/process.h"

namespace hv::platform::testhelp {

inline const std::filesystem::path kHelper = HV_PROCESS_TREE_HELPER;

// No process has the pid any more (or it has ended).
inline bool Gone(std::int64_t pid) {
  auto id = QueryProcessIdentity(pid);
  return !id.ok() && id.error().Is(kErrProcessNotFound);
}

}  // namespace hv::platform::testhelp
