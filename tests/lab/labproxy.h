// An HTTP proxy on 127.0.0.1 for tests: CONNECT tunnels to any target, over
// plain TCP or behind TLS, with or without Basic credentials (a 407 answer
// with a challenge when they are missing or wrong). A request in absolute
// form is answered by the proxy itself with "proxied", so that tests see what
// a client sends a proxy. Each connection has its own thread; the destructor
// shuts them down and joins them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "certs.h"

namespace velmora::lab {

struct LabProxyOptions {
  const CertFiles* tls = nullptr;  // serve TLS with this certificate (copied)
  std::string credentials;         // "user:password" wanted; empty: anyone
  size_t answerPadding = 0;        // bytes of an extra header field in the CONNECT answer
  // When set, every target is dialled at this address instead of its host
  // (as the proxy's own name service would), so that names no machine knows
  // can be tunnelled to a loopback server.
  std::string resolveTo;
};

class LabProxy {
 public:
  // Listens at once. Throws when it cannot.
  explicit LabProxy(LabProxyOptions opts = {});
  ~LabProxy();
  LabProxy(const LabProxy&) = delete;
  LabProxy& operator=(const LabProxy&) = delete;

  int port() const;
  // "http://" or "https://", then userinfo (with its "@") and host:port.
  std::string url(const std::string& userinfo = "", const std::string& host = "127.0.0.1") const;
  // The heads of the requests received, in order.
  std::vector<std::string> heads() const;
  // CONNECT requests answered with 200.
  int tunnels() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::lab
