/*
 * Checks the digests against published values, then uses the one-shot DigestHex as the reference
 * for the file, incremental and threaded ways of hashing the same bytes. The inputs are sized
 * around the read buffer and the block size, where a byte could be lost or hashed twice.
 */
#include "core/digest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace hv {
namespace {

TEST(Digest, KnownVectors) {
  struct Case {
    DigestAlgo algo;
    std::string in;
    std::string want;
  } cases[] = {
      {DigestAlgo::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgo::kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestAlgo::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgo::kSha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its expected digest.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DigestHex(c.algo, c.in), c.want);
  }
}

TEST(Digest, FileStreamsAcrossBufferBoundaries) {
  hv::testing::TempDir dir("hv-digest");
  const auto p = dir / "data";
  // With reads of 256 KiB this takes two full ones and a short one of 188 KiB and 3 bytes.
  std::string data(700 * 1024 + 3, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  {
    // The scope closes the stream, so all bytes are written out before the file is read.
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  auto got = FileDigestHex(p, DigestAlgo::kSha256);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, DigestHex(DigestAlgo::kSha256, data));
  Hasher h(DigestAlgo::kSha256);
  h.Update(data.substr(0, 5));
  h.Update(data.substr(5));
  EXPECT_EQ(h.Hex(), *got);
  std::filesystem::remove(p);
  EXPECT_FALSE(FileDigestHex(p, DigestAlgo::kSha1).ok());
}

// The thread's digest is the digest of the bytes in order, however they are
// cut: across block boundaries, with more blocks than may wait, and nothing.
TEST(Digest, HasherThreadMatchesTheDigestOfTheWhole) {
  constexpr size_t kBlock = HasherThread::kHashBlockSize;
  struct Case {
    size_t size;
    size_t chunk;
  };
  // One byte short of a block leaves everything to Hex; an exact block leaves it nothing. Chunks
  // of 7 do not divide the block, so the last holds 1 byte. Seven blocks and 11 bytes exceed the
  // four that may wait, and the last case fills two blocks in one call.
  const Case cases[] = {
      {0, 1},
      {1, 1},
      {kBlock - 1, 1},
      {kBlock, 7},
      {kBlock + 1, kBlock},
      {kBlock * (HasherThread::kHashBlocksInFlight + 3) + 11, 16384},
      {kBlock * 3, kBlock * 2 + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in chunks of " + std::to_string(c.chunk));
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    for (DigestAlgo algo : {DigestAlgo::kSha256, DigestAlgo::kSha1}) {
      HasherThread h(algo);
      // For size 0 this never runs, so Hex is called on a hasher that was fed nothing.
      for (size_t at = 0; at < data.size(); at += c.chunk)
        h.Update(std::string_view(data).substr(at, c.chunk));
      EXPECT_EQ(h.Hex(), DigestHex(algo, data));
    }
  }
  // One let go before its digest was asked for ends its thread.
  HasherThread dropped(DigestAlgo::kSha256);
  // At most four of the six blocks can wait, so the worker has taken at least two when this
  // returns. The destructor must then join it without a call to Hex.
  dropped.Update(std::string(kBlock * 6, 'x'));
}

}  // namespace
}  // namespace hv
