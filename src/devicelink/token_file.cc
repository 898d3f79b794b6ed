/*
 * Keeps the device credential on disk between runs. StoreToken serialises, encrypts, writes a
 * temporary file and renames it into place; LoadToken goes the other way through read, decrypt,
 * parse and a completeness check; WipeToken deletes the file. Plaintext buffers are cleansed once
 * the next step has used them, and error prefixes name the step that failed.
 */
#include "devicelink/token_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "devicelink/devicelink.h"
#include "platform/credential.h"

namespace hv::devicelink {

namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole file; ENOENT is reported as kErrNoStoredDevice.
Result<std::string> ReadBlob(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.string().c_str(), "rb"));
  if (!f) {
    // errno is saved first because building the path string may change it.
    const int err = errno;
    if (err == ENOENT) return kErrNoStoredDevice;
    return Error("open " + path.string() + ": " + std::generic_category().message(err));
  }
  std::string blob;
  char buf[4096];
  // fread returns 0 both at end of file and on error, so ferror tells them apart after the loop.
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) blob.append(buf, n);
  if (std::ferror(f.get()))
    return Error("read " + path.string() + ": " + std::generic_category().message(errno));
  return blob;
}

std::string Prefixed(std::string_view word) { return "devicelink: " + std::string(word) + ": "; }

}  // namespace

std::filesystem::path TokenPath() { return platform::CredentialRoot() / "identity" / "device-token.bin"; }

Error StoreToken(const tokens::DeviceToken& token) {
  if (!token.Complete()) return Error("devicelink: refusing to store an empty device token");
  std::string plain = tokens::DeviceTokenJson(token);
  auto blob = platform::ProtectForMachine(plain, kEntropyLabel);
  // Cleansing comes before the result check so that the plaintext is wiped on failure too.
  platform::Cleanse(plain);
  if (!blob.ok()) return Wrap(blob.error(), Prefixed(platform::ProtectWord()));

  const std::filesystem::path path = TokenPath();
  if (Error e = platform::MakePrivateDir(path.parent_path()))
    return Wrap(e, "devicelink: create identity dir: ");
  // The temporary name sits in the same directory, so the rename stays on one filesystem and
  // replaces the old file in one step.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (Error e = platform::WritePrivateFile(tmp, *blob)) return Wrap(e, "devicelink: write token blob: ");
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return Wrap(Error(ec.message()), "devicelink: commit token blob: ");
  }
  return {};
}

Result<tokens::DeviceToken> LoadToken() {
  auto blob = ReadBlob(TokenPath());
  if (!blob.ok()) {
    // Passed on without a prefix, so "not linked" stays apart from a failed read.
    if (blob.error().Is(kErrNoStoredDevice)) return kErrNoStoredDevice;
    return Wrap(blob.error(), "devicelink: read token blob: ");
  }
  auto plain = platform::UnprotectForMachine(*blob, kEntropyLabel);
  if (!plain.ok()) return Wrap(plain.error(), Prefixed(platform::UnprotectWord()));
  auto token = tokens::ParseDeviceToken(*plain);
  platform::Cleanse(*plain);
  if (!token.ok()) return Wrap(token.error(), "devicelink: parse token: ");
  if (!token->Complete()) return Error("devicelink: stored token is incomplete");
  return token;
}

Error WipeToken() {
  std::error_code ec;
  std::filesystem::remove(TokenPath(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Wrap(Error(ec.message()), "devicelink: wipe token: ");
  return {};
}

}  // namespace hv::devicelink
