// Release folders for the self-update tests: a throw-away signing key, and
// "<root>/<version>/" holding the assets, SHA256SUMS and its signature, served
// over the lab's HTTPS server.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpsserver.h"

namespace velmora::lab {

// An ECDSA P-256 key pair made for one test run.
struct SigningKey {
  std::string publicBase64;  // PKIX DER, base64: what a build compiles in
  std::string privatePem;
};
Result<SigningKey> makeSigningKey();

// Base64 of the DER ECDSA signature over SHA-256 of data.
Result<std::string> sign(const SigningKey& key, std::string_view data);

// Writes the assets (name -> content), their SHA256SUMS (with `lineEnd`) and
// SHA256SUMS.sig into <root>/<version>.
Error writeRelease(const std::string& root, const std::string& version,
                   const std::map<std::string, std::string>& assets, const SigningKey& key,
                   const std::string& lineEnd = "\n");

// GET <path> answers the file <root><path>; 404 when there is none.
Handler serveFolder(const std::string& root);

}  // namespace velmora::lab
