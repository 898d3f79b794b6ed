// The archives of tests/fixtures/archives. The build makes them once with
// make_archives.py (Info-ZIP zip, GNU tar and Python) and names the place in
// HV_ARCHIVE_FIXTURES; without it they are made here, once per test
// program, in a temporary directory removed when the program ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace hv::testing {

inline const std::filesystem::path& ArchiveFixtures() {
#if defined(HV_ARCHIVE_FIXTURES)
  static const std::filesystem::path kBuilt = HV_ARCHIVE_FIXTURES;
  return kBuilt;
#else
  static TempDir dir("hv-archives");
  static const std::filesystem::path path = [] {
    const char* src = std::getenv("HV_SOURCE_DIR");
    if (src == nullptr) throw std::runtime_error("HV_SOURCE_DIR is not set");
    const std::filesystem::path out = dir.Path() / "a";
    const std::string cmd =
        "python3 '" + std::string(src) + "/tests/fixtures/archives/make_archives.py' '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    return out;
  }();
  return path;
#endif
}

}  // namespace hv::testing
