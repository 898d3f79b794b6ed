#include "core/digest.h"

#include <openssl/evp.h>

#include <fstream>

namespace hv {

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

namespace {
const EVP_MD* md_of(DigestAlgo a) {
  switch (a) {
    case DigestAlgo::Sha1:
      return EVP_sha1();
    case DigestAlgo::Sha256:
      return EVP_sha256();
    case DigestAlgo::Sha512:
      return EVP_sha512();
  }
  return EVP_sha256();
}
}  // namespace

Hasher::Hasher(DigestAlgo algo) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, md_of(algo), nullptr);
}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
void Hasher::update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

std::string Hasher::hex() {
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

std::string digest_hex(DigestAlgo algo, std::string_view bytes) {
  Hasher h(algo);
  h.update(bytes);
  return h.hex();
}

Result<std::string> file_digest_hex(const std::filesystem::path& path, DigestAlgo algo) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error("open " + path.string() + ": cannot open");
  Hasher h(algo);
  std::string buf(256 * 1024, '\0');
  while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
    h.update(buf.data(), static_cast<size_t>(f.gcount()));
  }
  if (f.bad()) return Error("read " + path.string() + ": I/O error");
  return h.hex();
}

}  // namespace hv
