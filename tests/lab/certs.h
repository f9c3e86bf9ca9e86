// Throw-away certificates for loopback servers in tests and the demo: a CA
// and one server certificate signed by it, written as PEM files. Clients trust
// the CA through SSL_CERT_FILE.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::lab {

struct CertFiles {
  std::string caCert;      // <dir>/ca.pem
  std::string serverCert;  // <dir>/server.pem
  std::string serverKey;   // <dir>/server-key.pem (mode 0600)
};

// A new CA and a server certificate valid for these DNS names and IP
// addresses (for example {"localhost"} and {"127.0.0.1"}), valid from one hour
// ago for two days. Keys are ECDSA P-256.
Result<CertFiles> makeCerts(const std::string& dir, const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ips);

}  // namespace velmora::lab
