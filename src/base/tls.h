// TLS clients over any connection (a socket, a tunnel through a proxy, even
// another TLS connection): the trusted authorities of the system (or those
// SSL_CERT_FILE and SSL_CERT_DIR name, as for other system programs), TLS 1.2
// or later, the server's name or address checked against its certificate.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace velmora::net {

// Where the trusted certificates are. Linux: each one left empty is
// OpenSSL's built-in default (the system's store). Windows: with both empty,
// the system's certificate stores; else only what they name.
struct TlsConfig {
  std::string caFile;
  std::string caDir;  // one or more folders, separated by ':' (Windows: ';')
};

// SSL_CERT_FILE and SSL_CERT_DIR as `getenv` gives them.
TlsConfig tlsConfigFrom(const std::function<std::string(const std::string&)>& getenv);

// The settings shared by every connection it makes, built on first use.
// Safe for concurrent use.
class TlsClient {
 public:
  explicit TlsClient(TlsConfig config = {}) : config_(std::move(config)) {}
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // The handshake over `inner`, with `serverName` (a host name or an IP
  // address) checked against the certificate. It ends with the inner
  // connection's deadline, or as soon as ctx ends. Errors: "certificado no
  // válido: ..." when the certificate was refused, else "negociando TLS: ...".
  // The connection returned allows one reader and one writer at a time.
  Result<std::unique_ptr<Conn>> handshake(const Context& ctx, std::unique_ptr<Conn> inner,
                                          const std::string& serverName);

 private:
  Result<SSL_CTX*> context();
  const TlsConfig config_;
  std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;  // guarded by mu_; lives as long as this
};

}  // namespace velmora::net
