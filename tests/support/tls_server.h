// An HTTPS peer on loopback: a throw-away certificate authority made by the
// openssl tool, a server certificate it signed for 127.0.0.1, ::1 and
// localhost (and any further host names asked for), and a cpp-httplib TLS
// server using it. The agent's HTTP client
// trusts the authority when SSL_CERT_FILE names its file (TrustForProcess).
#pragma once

#include <httplib.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace hv::testing {

class TestCA {
 public:
  // Makes the authority and the server's certificate and key in `dir`
  // (which must exist); the certificate also names `host_names`. Throws when
  // the openssl tool fails.
  explicit TestCA(const std::filesystem::path& dir, const std::vector<std::string>& host_names = {})
      : ca_file_(dir / "ca.pem"), cert_file_(dir / "server.pem"), key_file_(dir / "server.key") {
    const std::string d = dir.string();
    {
      std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
      for (const std::string& name : host_names) names += ",DNS:" + name;
      std::ofstream ext(dir / "server.ext");
      ext << "subjectAltName=" << names
          << "\n"
             "basicConstraints=critical,CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n";
    }
    const std::string quiet = " >/dev/null 2>&1";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    Sh("openssl req -x509" + ec + " -keyout '" + d + "/ca.key' -out '" + d +
       "/ca.pem' -days 2 -subj '/CN=hv-agent test CA'"
       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
       quiet);
    Sh("openssl req" + ec + " -keyout '" + d + "/server.key' -out '" + d +
       "/server.csr' -subj /CN=127.0.0.1" + quiet);
    Sh("openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
       "/ca.key' -CAcreateserial -days 2 -extfile '" + d + "/server.ext' -out '" + d + "/server.pem'" +
       quiet);
  }

  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& cert_file() const { return cert_file_; }
  const std::filesystem::path& key_file() const { return key_file_; }

  // Makes this process's HTTP clients trust the authority (and only it).
  void TrustForProcess() const { ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1); }

 private:
  static void Sh(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::filesystem::path ca_file_;
  std::filesystem::path cert_file_;
  std::filesystem::path key_file_;
};

// As LoopbackServer, over TLS with the test authority's server certificate.
class TlsLoopbackServer : public BasicLoopbackServer<httplib::SSLServer> {
 public:
  explicit TlsLoopbackServer(const TestCA& ca)
      : BasicLoopbackServer("https", ca.cert_file().c_str(), ca.key_file().c_str()) {
    if (!Server().is_valid()) throw std::runtime_error("TLS server: bad certificate or key");
  }
};

}  // namespace hv::testing
