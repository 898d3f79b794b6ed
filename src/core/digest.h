// SHA-1, SHA-256 and SHA-512 of bytes, streams and files (OpenSSL).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace hv {

enum class DigestAlgo { kSha1, kSha256, kSha512 };

// Incremental digest; hex() ends it and returns lower-case hex.
class Hasher {
 public:
  explicit Hasher(DigestAlgo algo);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void Update(std::string_view bytes);
  void Update(const void* data, size_t n);
  std::string Hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A Hasher on a thread of its own, so that whoever feeds it (a download
// that receives its body) goes on while the bytes are hashed. Update copies
// the bytes into blocks and hands each full one to the thread; with
// kHashBlocksInFlight blocks waiting, Update waits for the thread. Hex
// hashes what is left, ends the digest and returns lower-case hex.
class HasherThread {
 public:
  static constexpr size_t kHashBlockSize = 256 << 10;
  static constexpr size_t kHashBlocksInFlight = 4;

  explicit HasherThread(DigestAlgo algo);
  ~HasherThread();
  HasherThread(const HasherThread&) = delete;
  HasherThread& operator=(const HasherThread&) = delete;

  void Update(std::string_view bytes);
  std::string Hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string DigestHex(DigestAlgo algo, std::string_view bytes);
// Streams the file through the digest; never holds it whole.
Result<std::string> FileDigestHex(const std::filesystem::path& path, DigestAlgo algo);

}  // namespace hv
