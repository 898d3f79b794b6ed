// DPAPI with the machine scope: a round trip, bound to its entropy label.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/credential.h"

namespace hv::platform {
namespace {

// Wine's DPAPI neither binds a blob to its entropy nor notices a changed
// byte in it (Windows does both): under Wine those two checks are left out.
bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(CredentialWin, DpapiRoundTripBoundToItsEntropy) {
  const std::string entropy(32, 'e');
  const std::string secret = "device-credential \xC3\xA9 and a NUL \0 inside";
  auto blob = ProtectForMachine(secret, entropy);
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  EXPECT_EQ(blob->find("device-credential"), std::string::npos) << "the blob holds the plaintext";
  auto opened = UnprotectForMachine(*blob, entropy);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, secret);
  Cleanse(*opened);
  EXPECT_EQ(*opened, std::string(secret.size(), '\0'));

  if (!UnderWine()) {
    EXPECT_FALSE(UnprotectForMachine(*blob, std::string(32, 'f')).ok()) << "another label opened it";
  }
  std::string damaged = *blob;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x40);
  if (!UnderWine()) {
    EXPECT_FALSE(UnprotectForMachine(damaged, entropy).ok()) << "a damaged blob opened";
  }
  EXPECT_FALSE(UnprotectForMachine("", entropy).ok());

  EXPECT_EQ(ProtectWord(), "DPAPI protect");
  EXPECT_EQ(UnprotectWord(), "DPAPI unprotect");
}

}  // namespace
}  // namespace hv::platform
