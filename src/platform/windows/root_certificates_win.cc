// The "ROOT" system store read with crypt32, for gRPC, which on Windows
// trusts nothing unless given its roots.
#include "platform/internal/root_certificates_win.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string_view>
#include <vector>

#include "platform/root_certificates.h"

namespace hv::platform {

namespace internal {

namespace {

// Whether the purposes the store sets for the certificate (its enhanced key
// usage property; the certificate's own extension is OpenSSL's to check)
// allow server authentication. No property: every purpose.
bool StoreAllowsServerAuth(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!::CertGetEnhancedKeyUsage(cert, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size)) return true;
  std::vector<BYTE> buf(size);
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data());
  if (!::CertGetEnhancedKeyUsage(cert, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) return true;
  // An empty list is every purpose only when Windows says the property is
  // missing; otherwise it is none.
  if (usage->cUsageIdentifier == 0) return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
  }
  return false;
}

bool IsIn(HCERTSTORE store, PCCERT_CONTEXT cert) {
  if (store == nullptr) return false;
  PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, cert, nullptr);
  if (found == nullptr) return false;
  ::CertFreeCertificateContext(found);
  return true;
}

// The certificate as PEM, written by the OpenSSL that gRPC reads it with,
// if OpenSSL reads it at all: a reader of a PEM bundle (gRPC's among them)
// stops at the first block it cannot read and loses every root after it.
// (Wine's CryptBinaryToStringA, asked for PEM without carriage returns,
// ends some certificates with a NUL instead of the last newline.)
void AppendPem(PCCERT_CONTEXT cert, std::string& out) {
  const unsigned char* der = cert->pbCertEncoded;
  X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
  if (x509 == nullptr) {
    ERR_clear_error();
    return;
  }
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio != nullptr && PEM_write_bio_X509(bio, x509) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.append(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  X509_free(x509);
}

}  // namespace

std::string ServerAuthRootsPem(HCERTSTORE roots, HCERTSTORE disallowed) {
  std::string out;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    if (!StoreAllowsServerAuth(cert) || IsIn(disallowed, cert)) continue;
    AppendPem(cert, out);
  }
  return out;
}

}  // namespace internal

std::string SystemRootCertificates() {
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return "";
  HCERTSTORE disallowed = ::CertOpenSystemStoreW(0, L"Disallowed");
  std::string pem = internal::ServerAuthRootsPem(roots, disallowed);
  if (disallowed != nullptr) ::CertCloseStore(disallowed, 0);
  ::CertCloseStore(roots, 0);
  return pem;
}

}  // namespace hv::platform
