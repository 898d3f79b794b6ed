// What the fuzz targets share: the way a broken property is reported, a
// scratch directory that lives as long as the fuzzing process, and a
// snapshot of a directory tree to compare before and after.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "support/temp_dir.h"

namespace hv::fuzzing {

// A property does not hold: prints what and why and aborts, which libFuzzer
// reports as a crash with the input that caused it.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A directory for the whole run, in memory when the machine has /dev/shm
// (the code under test syncs what it writes), removed at exit.
inline hv::testing::TempDir MakeScratch() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) ::setenv("TMPDIR", "/dev/shm", 1);
  return hv::testing::TempDir("hv-fuzz");
}

inline const std::filesystem::path& Scratch() {
  static const hv::testing::TempDir kDir = MakeScratch();
  return kDir.Path();
}

// A fresh, empty directory below Scratch() (the same name every time).
inline std::filesystem::path FreshDir(std::string_view name) {
  const std::filesystem::path dir = Scratch() / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

// One entry of a tree, as lstat sees it.
struct Entry {
  mode_t type = 0;  // S_IFREG, S_IFDIR, S_IFLNK, ...
  off_t size = 0;
  std::string link;  // a symbolic link's target

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Every entry below `root` by relative path, links not followed.
inline std::map<std::string, Entry> Snapshot(const std::filesystem::path& root) {
  std::map<std::string, Entry> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Entry e{static_cast<mode_t>(st.st_mode & S_IFMT), st.st_size, {}};
    if (S_ISLNK(st.st_mode)) e.link = std::filesystem::read_symlink(it->path(), ec).string();
    out[it->path().lexically_relative(root).generic_string()] = e;
  }
  return out;
}

// Whether `path`, with every symbolic link below `root` resolved, stays
// inside `root`.
inline bool ResolvesInside(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path real_root = std::filesystem::weakly_canonical(root, ec);
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const std::string rel = real.lexically_relative(real_root).generic_string();
  return !rel.empty() && rel != ".." && !rel.starts_with("../");
}

// What an extraction into `root` may leave: everything below `sandbox`
// (which holds `root`) lies below `root` or is listed in `kept`, every
// symbolic link below `root` resolves inside it when `links` allows links
// at all, and no regular file is larger than `cap`.
inline void CheckConfined(const std::filesystem::path& sandbox, const std::filesystem::path& root,
                          const std::map<std::string, Entry>& kept, bool links, off_t cap) {
  const std::string prefix = root.lexically_relative(sandbox).generic_string();
  for (const auto& [rel, e] : Snapshot(sandbox)) {
    if (rel != prefix && !rel.starts_with(prefix + "/")) {
      auto it = kept.find(rel);
      if (it == kept.end() || !(it->second == e)) Fail("written outside the target", rel);
      continue;
    }
    if (e.type == S_IFLNK) {
      if (!links) Fail("a link where none may be made", rel + " -> " + e.link);
      if (!ResolvesInside(root, sandbox / rel)) Fail("a link that leaves the target", rel + " -> " + e.link);
    }
    if (e.type == S_IFREG && e.size > cap)
      Fail("a file larger than the cap", rel + " " + std::to_string(e.size));
    if (e.type != S_IFREG && e.type != S_IFDIR && e.type != S_IFLNK) Fail("a special file", rel);
  }
}

}  // namespace hv::fuzzing
