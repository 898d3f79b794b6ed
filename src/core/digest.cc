/*
 * Computes SHA digests through OpenSSL's EVP interface and returns them as lower-case hex. A
 * Hasher owns one digest context that the constructor starts, Update feeds and Hex finishes, so
 * nothing may be added after Hex. DigestHex and FileDigestHex run that sequence for bytes in
 * memory and for a file read in blocks.
 */
#include "core/digest.h"

#include <openssl/evp.h>

#include <fstream>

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
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
void Hasher::Update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

std::string Hasher::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xa9 becomes "a9".
    out += kHexDigits[md[i] >> 4];
    out += kHexDigits[md[i] & 0xF];
  }
  return out;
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
  // A short last read sets the stream's fail state but still delivers bytes, so gcount lets that
  // tail through. A read of zero bytes ends the loop.
  while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
    h.Update(buf.data(), static_cast<size_t>(f.gcount()));
  }
  if (f.bad()) return Error("read " + path.string() + ": I/O error");
  return h.Hex();
}

}  // namespace hv
