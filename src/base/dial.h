// Opening connections the way the agent's HTTP client and its local proxy
// both need them: directly, to a proxy (over TLS for an https proxy, its
// certificate checked), or through a proxy's CONNECT tunnel, with the
// proxy's own credentials when its URL carries them.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/tls.h"
#include "base/url.h"

namespace velmora::net {

// A proxy of a scheme that cannot be chained through (only http and https
// can).
struct UnsupportedUpstreamError {
  std::string Scheme;
};
// "no se puede encadenar por un proxy %q".
Error unsupportedUpstream(const std::string& scheme);

// The address of a proxy ("host:port"; port 80 for http, 443 for https by
// default); other schemes give an UnsupportedUpstreamError.
Result<std::string> upstreamAddress(const Url& proxy);

// Safe for concurrent use. Every operation gives up at `deadline` or as soon
// as ctx ends.
class Dialer {
 public:
  // `tcp` replaces the system's TCP connect (tests); empty: a TcpDialer.
  explicit Dialer(TlsConfig tls, TcpDial tcp = {});

  // A TCP connection to host:port.
  Result<std::unique_ptr<Conn>> direct(const Context& ctx, const std::string& host, const std::string& port,
                                       SteadyTime deadline);
  // TLS over `inner` with `serverName` checked against the certificate.
  Result<std::unique_ptr<Conn>> secure(const Context& ctx, std::unique_ptr<Conn> inner, const std::string& serverName,
                                       SteadyTime deadline);
  // A connection to the proxy itself: TCP, then TLS for an https proxy.
  // Failures read "proxy del host: %w"; a scheme other than http or https is
  // an UnsupportedUpstreamError.
  Result<std::unique_ptr<Conn>> proxy(const Context& ctx, const Url& proxy, SteadyTime deadline);
  // A tunnel to `target` ("host:port") through the proxy's CONNECT. Bytes
  // the proxy sent right behind its answer are read first. A refusal reads
  // "el proxy del host rechazó la conexión a %s: %d %s" with the target, the
  // status and its text.
  Result<std::unique_ptr<Conn>> tunnel(const Context& ctx, const Url& proxy, const std::string& target,
                                       SteadyTime deadline);

 private:
  TcpDial tcp_;
  TcpDialer system_;
  TlsClient tls_;
};

}  // namespace velmora::net
