// The Windows root store as gRPC is given it: which certificates of a store
// are taken (in-memory stores made here), and what this machine's "ROOT"
// store gives.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/internal/root_certificates_win.h"
#include "platform/root_certificates.h"

namespace hv::platform {
namespace {

// A self-signed certificate with the common name `name`, DER-encoded.
std::vector<unsigned char> SelfSigned(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  auto* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::vector<unsigned char> out(der, der + n);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The common names of the PEM certificates in `pem`; fails the test on a
// block that does not parse.
std::multiset<std::string> CommonNames(const std::string& pem) {
  std::multiset<std::string> names;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    names.insert(cn);
    X509_free(cert);
  }
  BIO_free(bio);
  return names;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Root {
  std::string name;
  // The purposes the store sets (the enhanced key usage property); none
  // set when absent, every purpose.
  std::optional<std::vector<const char*>> purposes;
  bool disallowed = false;
  bool taken = false;
};

TEST(RootCertificates, TakesTheRootsTrustedForServerAuthentication) {
  const std::vector<Root> roots = {
      {"plain", std::nullopt, false, true},
      {"server auth", std::vector<const char*>{szOID_PKIX_KP_SERVER_AUTH}, false, true},
      {"client and server auth",
       std::vector<const char*>{szOID_PKIX_KP_CLIENT_AUTH, szOID_PKIX_KP_SERVER_AUTH}, false, true},
      {"code signing only", std::vector<const char*>{szOID_PKIX_KP_CODE_SIGNING}, false, false},
      {"no purpose", std::vector<const char*>{}, false, false},
      {"distrusted", std::nullopt, true, false},
  };
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  HCERTSTORE disallowed = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_NE(store, nullptr);
  ASSERT_NE(disallowed, nullptr);
  std::multiset<std::string> want;
  for (const Root& root : roots) {
    std::vector<unsigned char> der = SelfSigned(root.name);
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(::CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &added))
        << root.name;
    if (root.purposes) {
      std::vector<const char*> ids = *root.purposes;
      CERT_ENHKEY_USAGE usage{static_cast<DWORD>(ids.size()), const_cast<LPSTR*>(ids.data())};
      ASSERT_TRUE(::CertSetEnhancedKeyUsage(added, &usage)) << root.name;
    }
    if (root.disallowed) {
      ASSERT_TRUE(::CertAddCertificateContextToStore(disallowed, added, CERT_STORE_ADD_NEW, nullptr));
    }
    ::CertFreeCertificateContext(added);
    if (root.taken) want.insert(root.name);
  }

  const std::string pem = internal::ServerAuthRootsPem(store, disallowed);
  EXPECT_EQ(CommonNames(pem), want);
  EXPECT_EQ(Count(pem, "-----BEGIN CERTIFICATE-----\n"), want.size());
  EXPECT_EQ(Count(pem, "\r"), 0u);
  // Without a store of distrusted certificates, the distrusted one is a
  // plain root.
  want.insert("distrusted");
  EXPECT_EQ(CommonNames(internal::ServerAuthRootsPem(store, nullptr)), want);

  ::CertCloseStore(disallowed, 0);
  ::CertCloseStore(store, 0);
}

TEST(RootCertificates, ReadsTheSystemStore) {
  const std::string pem = SystemRootCertificates();
  const std::multiset<std::string> names = CommonNames(pem);
  ASSERT_FALSE(names.empty()) << "the ROOT store gave no certificate";
  EXPECT_EQ(Count(pem, "-----BEGIN CERTIFICATE-----"), names.size()) << "a certificate that does not parse";

  // Wine: crypt32 fills the ROOT store from the host's certificates (the
  // bundle of Debian's ca-certificates, seen as Z:\etc\ssl\...), so the
  // store holds the host's roots. Windows has no such file and fills the
  // store from its own list.
  const std::filesystem::path host_bundle = "Z:\\etc\\ssl\\certs\\ca-certificates.crt";
  if (std::filesystem::exists(host_bundle)) {
    std::ifstream in(host_bundle, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::multiset<std::string> host = CommonNames(text.str());
    ASSERT_FALSE(host.empty());
    std::size_t found = 0;
    for (const std::string& name : host) found += names.count(name) != 0 ? 1 : 0;
    EXPECT_EQ(found, host.size()) << names.size() << " roots in the store, " << host.size() << " on the host";
  }
}

}  // namespace
}  // namespace hv::platform
