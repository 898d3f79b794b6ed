// A small tmpfs for tests of what happens when a disk fills up, and data
// that does not compress (as a world's region files do not).
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace hv::testing {

// A tmpfs of `size` ("16m") mounted on `dir` (made when missing) for the
// object's life; Mounted() is false without the right to mount (root).
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// Writes `bytes` of pseudo-random data from `seed` to `file` (its directory
// made when missing).
inline void WriteIncompressible(const std::filesystem::path& file, size_t bytes, unsigned seed) {
  std::filesystem::create_directories(file.parent_path());
  std::mt19937 gen(seed);
  std::string data(bytes, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace hv::testing
