/*
 * Encrypts short texts under a key derived from the machine id, and creates directories and files
 * with owner-only modes. ProtectForMachine reads the id, derives the key and returns nonce,
 * ciphertext and tag as one blob; UnprotectForMachine derives the key again and checks the tag
 * before it returns the text. The key is not stored, so a blob opens only with the same machine id
 * and the same entropy. The directory and file functions work independently of the encryption.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "core/format.h"
#include "platform/credential.h"
#include "platform/internal/machine_key.h"
#include "platform/paths.h"

namespace hv::platform {

namespace internal {

namespace {

constexpr size_t kKeySize = 32;
// A blob is the nonce, the ciphertext and the tag, in that order, so it is 12 + 16 = 28 bytes
// longer than its plaintext. Blobs already stored depend on these sizes.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

const char* const kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The text of the newest OpenSSL error, or `what` alone.
Error OpensslError(std::string_view what) {
  // This takes the earliest queued error; clearing the rest keeps them out of the message of a
  // later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

// A 32-byte key that the destructor wipes.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // go away.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Error DeriveKey(std::string_view machine_id, std::string_view entropy, Key& key) {
  // An empty id would give the same key on every machine without one.
  if (machine_id.empty()) return Error("empty machine id");
  // HKDF with SHA-256: the machine id is the input key and the entropy is the info, so different
  // entropy gives a different key on the same machine.
  PkeyCtx pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!pctx || EVP_PKEY_derive_init(pctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(pctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(pctx.get(), reinterpret_cast<const unsigned char*>(machine_id.data()),
                                 static_cast<int>(machine_id.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(pctx.get(), reinterpret_cast<const unsigned char*>(entropy.data()),
                                  static_cast<int>(entropy.size())) <= 0) {
    return OpensslError("derive key");
  }
  // On input len is the room available, on output the bytes written, hence the second comparison.
  size_t len = key.bytes.size();
  if (EVP_PKEY_derive(pctx.get(), key.bytes.data(), &len) <= 0 || len != key.bytes.size()) {
    return OpensslError("derive key");
  }
  return {};
}

}  // namespace

Result<std::string> ReadMachineId() {
  for (const char* path : kMachineIdFiles) {
    std::ifstream in(path);
    std::string line;
    // A blank first line counts as no id, and the next file is tried.
    if (in && std::getline(in, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty()) return line;
    }
  }
  return Error("no machine id (/etc/machine-id, /var/lib/dbus/machine-id)");
}

Result<std::string> SealWithMachineId(std::string_view machine_id, std::string_view entropy,
                                      std::string_view plaintext) {
  Key key;
  HV_TRY(DeriveKey(machine_id, entropy, key));
  std::string blob(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  // The key is the same for every call with this id and entropy, so each blob needs a fresh nonce:
  // GCM loses its protection when a nonce repeats under one key. It goes straight to the head of
  // the blob, where the cipher setup reads it.
  if (RAND_bytes(out, static_cast<int>(kNonceSize)) != 1) return OpensslError("random nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // GCM adds no padding: 5 bytes of text give 5 of ciphertext and a 33-byte blob. The tag can be
  // fetched only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + kNonceSize + plaintext.size()) != 1) {
    return OpensslError("encrypt");
  }
  return blob;
}

Result<std::string> OpenWithMachineId(std::string_view machine_id, std::string_view entropy,
                                      std::string_view blob) {
  // Keeps the subtraction for text_size from wrapping around. Exactly 28 bytes is allowed and
  // stands for an empty text.
  if (blob.size() < kNonceSize + kTagSize) return Error("blob too short");
  Key key;
  HV_TRY(DeriveKey(machine_id, entropy, key));
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const size_t text_size = blob.size() - kNonceSize - kTagSize;
  std::string plain(text_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::array<unsigned char, kTagSize> tag{};
  std::copy(in + kNonceSize + text_size, in + blob.size(), tag.begin());
  // The update step writes text that is not yet verified; only the final step compares the tag,
  // which must be set before it.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), in) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, static_cast<int>(text_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) {
    // Unverified text is wiped, and the OpenSSL queue is emptied so that a later OpensslError does
    // not pick up this failure.
    Cleanse(plain);
    ERR_clear_error();
    return Error("the data is not valid for this machine (authentication failed)");
  }
  return plain;
}

}  // namespace internal

Result<std::string> ProtectForMachine(std::string_view plaintext, std::string_view entropy) {
  HV_ASSIGN_OR_RETURN(std::string id, internal::ReadMachineId());
  auto blob = internal::SealWithMachineId(id, entropy, plaintext);
  // The id is the key's source, so it is wiped whether or not sealing worked.
  Cleanse(id);
  return blob;
}

Result<std::string> UnprotectForMachine(std::string_view blob, std::string_view entropy) {
  HV_ASSIGN_OR_RETURN(std::string id, internal::ReadMachineId());
  auto plain = internal::OpenWithMachineId(id, entropy, blob);
  Cleanse(id);
  return plain;
}

void Cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

std::filesystem::path CredentialRoot() { return AgentDataDir(); }

}  // namespace hv::platform

namespace hv::platform {

namespace {
Error ErrnoError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::generic_category().message(err));
}
}  // namespace

std::string_view ProtectWord() { return "protect token"; }
std::string_view UnprotectWord() { return "unprotect token"; }

Error MakePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("mkdir " + dir.string() + ": " + ec.message());
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory is refused here.
  if (::lstat(dir.c_str(), &st) != 0) return ErrnoError("stat " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + dir.string() + ": not a directory");
  // The mask includes the setuid, setgid and sticky bits, so 01700 is also reset to 0700. Only the
  // last directory of the path is changed.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return ErrnoError("chmod " + dir.string(), errno);
  }
  return {};
}

Error WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  // Removing the old file first lets O_EXCL insist on a new one, which starts with mode 0600
  // instead of inheriting the old mode. The old content is gone from here on, even if a later step
  // fails.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove " + path.string(), errno);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + path.string(), errno);
  size_t off = 0;
  // write may take only part: if 4 of 10 bytes go out, the next round starts at offset 4 with 6
  // left. Empty data skips the loop and leaves an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return ErrnoError("write " + path.string(), err);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return ErrnoError("close " + path.string(), err);
  }
  return {};
}

}  // namespace hv::platform
