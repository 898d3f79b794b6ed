/*
 * Exercises storing, loading and wiping the token on a real filesystem, with ProgramData pointed
 * at a temporary directory. Some tests go through StoreToken and LoadToken; others plant blobs
 * made with SealWithMachineId, or plain text, to reach the failure paths of LoadToken. The last
 * test decrypts a stored file with Python to check the format from outside.
 */
#include "devicelink/token_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "devicelink/devicelink.h"
#include "platform/internal/machine_key.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace hv::devicelink {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TokenFile : public ::testing::Test {
 protected:
  // The data directory is derived from ProgramData, as the path test below confirms, so setting it
  // keeps the tests out of the machine's real one.
  void SetUp() override { setenv("ProgramData", dir_.Path().c_str(), 1); }
  void TearDown() override { unsetenv("ProgramData"); }

  // The extra 5 ns show whether the JSON keeps nanoseconds: a loss of precision would fail the
  // obtained_at comparison.
  static tokens::DeviceToken Sample() {
    return tokens::DeviceToken{"dev-42", "rt-very-secret-refresh-token-value",
                               std::vector<std::string>{"agent"},
                               std::chrono::system_clock::time_point{1'765'876'831s + 5ns}};
  }
  static unsigned Mode(const fs::path& p) {
    // lstat looks at the entry itself, not at a symlink's target, and the mask drops the file type
    // but keeps the permission bits.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  testing::TempDir dir_;
};

TEST_F(TokenFile, PathIsUnderTheDataDirectory) {
  EXPECT_EQ(TokenPath(), dir_.Path() / "Halvorn" / "identity" / "device-token.bin");
}

TEST_F(TokenFile, RoundTripWithPrivateModesAndNoSecretInClear) {
  ASSERT_TRUE(StoreToken(Sample()).ok());
  auto back = LoadToken();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->device_id, "dev-42");
  EXPECT_EQ(back->refresh_token, Sample().refresh_token);
  EXPECT_EQ(back->scopes, Sample().scopes);
  EXPECT_EQ(back->obtained_at, Sample().obtained_at);

  EXPECT_EQ(Mode(TokenPath()), 0600u);
  EXPECT_EQ(Mode(TokenPath().parent_path()), 0700u);
  const std::string blob = testing::FileText(TokenPath());
  // AES-GCM adds no padding, so the size is exactly a 12-byte nonce, the JSON's own length and a
  // 16-byte tag, 28 bytes more than the plaintext.
  EXPECT_EQ(blob.size(), 12 + tokens::DeviceTokenJson(Sample()).size() + 16);
  EXPECT_EQ(blob.find("rt-very-secret"), std::string::npos);
  EXPECT_EQ(blob.find("dev-42"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(TokenPath()).concat(".tmp")));
}

TEST_F(TokenFile, ReplacesEarlierFileAndTightensLooseDirectory) {
  fs::create_directories(TokenPath().parent_path());
  // The directory exists with 0777 beforehand, so StoreToken has to tighten it and not merely
  // create it with the right mode.
  fs::permissions(TokenPath().parent_path(), static_cast<fs::perms>(0777));
  ASSERT_TRUE(StoreToken(Sample()).ok());
  auto second = Sample();
  second.device_id = "dev-43";
  ASSERT_TRUE(StoreToken(second).ok());
  EXPECT_EQ(Mode(TokenPath().parent_path()), 0700u);
  EXPECT_EQ(LoadToken()->device_id, "dev-43");
}

TEST_F(TokenFile, LeftoverTemporarySymlinkIsNotFollowed) {
  fs::create_directories(TokenPath().parent_path());
  const fs::path victim = dir_.Path() / "victim";
  testing::PutFile(victim, "keep me");
  // A symlink waits under the temporary name. Writing through it would overwrite the victim, so
  // the unchanged text shows that the link was not followed.
  fs::create_symlink(victim, fs::path(TokenPath()).concat(".tmp"));
  ASSERT_TRUE(StoreToken(Sample()).ok());
  EXPECT_EQ(testing::FileText(victim), "keep me");
  EXPECT_TRUE(LoadToken().ok());
}

TEST_F(TokenFile, RefusesIncompleteTokens) {
  // The unary plus turns each captureless lambda into a plain function pointer, giving the braced
  // list a single element type.
  for (auto edit : {+[](tokens::DeviceToken& t) { t.device_id.clear(); },
                    +[](tokens::DeviceToken& t) { t.refresh_token.clear(); }}) {
    auto t = Sample();
    edit(t);
    Error e = StoreToken(t);
    EXPECT_EQ(e.message(), "devicelink: refusing to store an empty device token");
  }
  EXPECT_FALSE(fs::exists(TokenPath()));
}

TEST_F(TokenFile, MissingFileIsNotLinked) {
  auto r = LoadToken();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrNoStoredDevice));
  EXPECT_EQ(r.error().message(), "devicelink: no stored device token");
}

TEST_F(TokenFile, FileFromAnotherMachineFailsToOpen) {
  // Sealing with a made-up machine id yields a well-formed blob under the wrong key, so it must
  // fail at decryption and not at parsing.
  auto blob = platform::internal::SealWithMachineId("0123456789abcdef0123456789abcdef", kEntropyLabel,
                                                    tokens::DeviceTokenJson(Sample()));
  ASSERT_TRUE(blob.ok());
  testing::PutFile(TokenPath(), *blob);
  auto r = LoadToken();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("devicelink: unprotect token: ", 0), 0u) << r.error().message();
}

TEST_F(TokenFile, DecryptedButIncompleteOrGarbled) {
  // Using this machine's own id makes decryption succeed, which lets the cases reach the parse and
  // completeness checks behind it.
  auto id = platform::internal::ReadMachineId();
  ASSERT_TRUE(id.ok());
  struct Case {
    const char* json;
    const char* prefix;
  };
  const Case cases[] = {
      {R"({"device_id":"d","scopes":null})", "devicelink: stored token is incomplete"},
      {R"({"device_id":"d","refresh_token":""})", "devicelink: stored token is incomplete"},
      {"{not json", "devicelink: parse token: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto blob = platform::internal::SealWithMachineId(*id, kEntropyLabel, c.json);
    ASSERT_TRUE(blob.ok());
    testing::PutFile(TokenPath(), *blob);
    auto r = LoadToken();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
  // Five bytes cannot hold even the 12-byte nonce and 16-byte tag, so this fails before parsing.
  testing::PutFile(TokenPath(), "short");
  EXPECT_EQ(LoadToken().error().message().rfind("devicelink: unprotect token: ", 0), 0u);
}

TEST_F(TokenFile, WipeTwiceSucceedsAndLeavesTheDirectory) {
  ASSERT_TRUE(StoreToken(Sample()).ok());
  EXPECT_TRUE(WipeToken().ok());
  EXPECT_TRUE(WipeToken().ok());
  EXPECT_FALSE(fs::exists(TokenPath()));
  EXPECT_TRUE(fs::is_directory(TokenPath().parent_path()));
  EXPECT_TRUE(LoadToken().error().Is(kErrNoStoredDevice));
}

// An independent implementation (Python's cryptography package) opens what
// we wrote with the documented derivation: HKDF-SHA-256 of the machine id
// with the label as info, AES-256-GCM, nonce ‖ ciphertext ‖ tag.
TEST_F(TokenFile, PythonCryptographyDecryptsTheFile) {
  ASSERT_TRUE(StoreToken(Sample()).ok());
  const std::string script = R"(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mid = None
for p in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
    try:
        mid = open(p).readline().strip()
        if mid: break
    except OSError:
        pass
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=sys.argv[2].encode()).derive(mid.encode())
blob = open(sys.argv[1], "rb").read()
sys.stdout.write(AESGCM(key).decrypt(blob[:12], blob[12:], None).decode())
)";
  // The script takes the blob's path as argv[1] and the label as argv[2], and prints the decrypted
  // JSON with no newline added, so the output compares byte for byte.
  auto r = testing::Run({"/usr/bin/python3", "-c", script, TokenPath().string(), std::string(kEntropyLabel)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tokens::DeviceTokenJson(Sample()));
}

}  // namespace
}  // namespace hv::devicelink
