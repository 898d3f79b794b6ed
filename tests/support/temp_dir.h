// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes; whole-file reads and writes for the
// fixtures tests put in it, and a listing of what a directory holds.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace hv::testing {

class TempDir {
 public:
  // `prefix` starts the directory's name, so that a leftover one says which
  // test made it.
  explicit TempDir(std::string_view prefix = "hv-test") {
    // A name nobody has taken: creating it is the test, as mkdtemp does.
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = std::string(prefix) + "-";
      for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
      std::error_code ec;
      if (std::filesystem::create_directory(base / name, ec) && !ec) {
        path_ = base / name;
        return;
      }
    }
    throw std::runtime_error("cannot make a temporary directory under " + base.string());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// The whole file ("" when it cannot be read).
inline std::string FileText(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes `data` to `path`, replacing it and creating its folders.
inline void PutFile(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Every entry under `root` as sorted relative "/"-paths, "dir/" for
// directories (links are not followed); empty when `root` is missing.
inline std::vector<std::string> Listing(const std::filesystem::path& root) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).generic_string();
    out.push_back(std::filesystem::is_directory(e.symlink_status()) ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace hv::testing
