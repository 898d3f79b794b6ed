/*
 * Computes hex digests through OpenSSL's EVP interface, either on the caller's thread or on a
 * worker. HasherThread fills a block on the feeding side, queues it in order for the worker and
 * gets emptied blocks back for reuse. The current block has no lock, so Update and Hex must not be
 * called from several threads at once. Hex waits until the worker is idle before it uses the
 * shared Hasher.
 */
#include "core/digest.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace hv {

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

namespace {
const EVP_MD* MdOf(DigestAlgo a) {
  switch (a) {
    case DigestAlgo::kSha1:
      return EVP_sha1();
    case DigestAlgo::kSha256:
      return EVP_sha256();
    case DigestAlgo::kSha512:
      return EVP_sha512();
  }
  return EVP_sha256();
}
}  // namespace

Hasher::Hasher(DigestAlgo algo) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, MdOf(algo), nullptr);
}
// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
void Hasher::Update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

// Writes the high half of each byte first: 0xa9 gives "a9". Finalizing ends the digest, so call
// this once and do not update afterwards.
std::string Hasher::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHexDigits[md[i] >> 4];
    out += kHexDigits[md[i] & 0xF];
  }
  return out;
}

struct HasherThread::Impl {
  explicit Impl(DigestAlgo algo) : hasher(algo) {
    thread = std::jthread([this] { Run(); });
  }
  // The jthread member joins after this body. Run does not look at its stop token, so without the
  // flag that join would hang.
  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !full.empty(); });
      if (stopping) return;  // nobody will ask for this digest
      std::vector<char> block = std::move(full.front());
      full.pop_front();
      // Set under the same lock as the pop, so Hex cannot see an empty queue and miss the block
      // still being hashed.
      hashing = true;
      lock.unlock();
      hasher.Update(block.data(), block.size());
      lock.lock();
      hashing = false;
      block.clear();
      spare.push_back(std::move(block));
      // Worker and feeder wait on one cv with different conditions, hence notify_all.
      cv.notify_all();
    }
  }

  // Hands the current block to the thread, waiting while too many wait.
  void Hand() {
    // Lets Hex call this when no bytes are left over, or none ever came.
    if (current.empty()) return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return full.size() < kHashBlocksInFlight; });
    full.push_back(std::move(current));
    // A moved-from vector has unspecified contents; clearing makes it a valid empty block when
    // there is no spare.
    current.clear();
    if (!spare.empty()) {
      current = std::move(spare.back());
      spare.pop_back();
    }
    cv.notify_all();
  }

  Hasher hasher;              // used by the thread only, until Hex
  std::vector<char> current;  // the feeder's block
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<char>> full;    // guarded by mu: blocks for the thread, in order
  std::vector<std::vector<char>> spare;  // guarded by mu: hashed blocks, kept for their capacity
  bool hashing = false;                  // guarded by mu
  bool stopping = false;                 // guarded by mu
  std::jthread thread;                   // last: joined before the members it uses go
};

HasherThread::HasherThread(DigestAlgo algo) : impl_(std::make_unique<Impl>(algo)) {}
HasherThread::~HasherThread() = default;

void HasherThread::Update(std::string_view bytes) {
  // From an empty block, two block sizes plus 5 bytes hands over two blocks and keeps 5 bytes for
  // the next call or Hex.
  while (!bytes.empty()) {
    std::vector<char>& block = impl_->current;
    if (block.capacity() < kHashBlockSize) block.reserve(kHashBlockSize);
    const size_t n = std::min(bytes.size(), kHashBlockSize - block.size());
    block.insert(block.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes.remove_prefix(n);
    if (block.size() == kHashBlockSize) impl_->Hand();
  }
}

std::string HasherThread::Hex() {
  impl_->Hand();
  std::unique_lock lock(impl_->mu);
  // Past this point the worker only sleeps, so the Hasher can be finished from this thread.
  impl_->cv.wait(lock, [&] { return impl_->full.empty() && !impl_->hashing; });
  return impl_->hasher.Hex();
}

std::string DigestHex(DigestAlgo algo, std::string_view bytes) {
  Hasher h(algo);
  h.Update(bytes);
  return h.Hex();
}

Result<std::string> FileDigestHex(const std::filesystem::path& path, DigestAlgo algo) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error("open " + path.string() + ": cannot open");
  Hasher h(algo);
  std::string buf(256 * 1024, '\0');
  // The last, short read fails but still has a count, so its bytes are hashed; the next read
  // counts 0 and ends the loop.
  while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
    h.Update(buf.data(), static_cast<size_t>(f.gcount()));
  }
  // Reaching the end sets the fail bit too, so only bad() tells a real read error.
  if (f.bad()) return Error("read " + path.string() + ": I/O error");
  return h.Hex();
}

}  // namespace hv
