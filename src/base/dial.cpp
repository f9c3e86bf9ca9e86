/*
 * Builds connections in layers: a TCP connect, TLS over it when the proxy's scheme is https, and a
 * CONNECT exchange on top for a tunnel. Each layer takes ownership of the one below, so a failed
 * step leaves the caller an error and no half-open connection to manage. Deadlines set on a
 * connection during a handshake are lifted before the caller gets it.
 */
#include "base/dial.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/connstream.h"
#include "base/format.h"
#include "base/strings.h"

namespace velmora::net {

namespace {

namespace bhttp = boost::beast::http;

// The largest head a proxy's CONNECT answer may have: a few lines are all a
// proxy needs, and what it sends before the tunnel is held in memory.
constexpr size_t kConnectAnswerLimit = 4096;

// SteadyTime::max() stands for no deadline, which a Conn expresses as an empty optional.
std::optional<SteadyTime> bounded(SteadyTime deadline) {
  return deadline == SteadyTime::max() ? std::nullopt : std::optional(deadline);
}

}  // namespace

Error unsupportedUpstream(const std::string& scheme) {
  return Error::typed(UnsupportedUpstreamError{scheme}, format("no se puede encadenar por un proxy %q", scheme));
}

Result<std::string> upstreamAddress(const Url& proxy) {
  std::string port;
  if (proxy.scheme == "http")
    port = "80";
  else if (proxy.scheme == "https")
    port = "443";
  else
    return fail(unsupportedUpstream(proxy.scheme));
  return proxy.hostPort(port);
}

Dialer::Dialer(TlsConfig tls, TcpDial tcp) : tcp_(std::move(tcp)), tls_(std::move(tls)) {}

Result<std::unique_ptr<Conn>> Dialer::direct(const Context& ctx, const std::string& host, const std::string& port,
                                             SteadyTime deadline) {
  auto fd = tcp_ ? tcp_(ctx, host, port, deadline) : system_.dial(ctx, host, port, deadline);
  if (!fd) return fail(fd.error());
  return tcpConn(std::move(*fd));
}

Result<std::unique_ptr<Conn>> Dialer::secure(const Context& ctx, std::unique_ptr<Conn> inner,
                                             const std::string& serverName, SteadyTime deadline) {
  // The deadline covers the handshake alone; left in place, it would cut off later traffic on the
  // finished connection.
  inner->setDeadline(bounded(deadline));
  auto conn = tls_.handshake(ctx, std::move(inner), serverName);
  if (conn) (*conn)->setDeadline(std::nullopt);
  return conn;
}

Result<std::unique_ptr<Conn>> Dialer::proxy(const Context& ctx, const Url& proxy, SteadyTime deadline) {
  // The address itself is dropped: this refuses an unsupported scheme before anything is opened,
  // and passes its error on without the prefix used below.
  if (auto addr = upstreamAddress(proxy); !addr) return fail(addr.error());
  auto conn = direct(ctx, proxy.host, proxy.portOrDefault(), deadline);
  if (!conn) return fail(errorf("proxy del host: %w", conn.error()));
  if (proxy.scheme != "https") return conn;
  auto tls = secure(ctx, std::move(*conn), proxy.host, deadline);
  if (!tls) return fail(errorf("proxy del host: %w", tls.error()));
  return tls;
}

Result<std::unique_ptr<Conn>> Dialer::tunnel(const Context& ctx, const Url& proxyURL, const std::string& target,
                                             SteadyTime deadline) {
  auto opened = proxy(ctx, proxyURL, deadline);
  // The error already carries the proxy prefix, so it goes back as it is.
  if (!opened) return opened;
  std::unique_ptr<Conn> conn = std::move(*opened);
  conn->setDeadline(bounded(deadline));
  // The callback holds a bare pointer, so it must not outlive conn. As reg is declared after conn,
  // early returns destroy it first.
  auto reg = ctx.onCancel([raw = conn.get()] { raw->wake(); });
  // Cancelling wakes the connection, which surfaces as an I/O error; when ctx has ended, its own
  // error is reported instead.
  auto failed = [&](const ConnStream& s, const boost::beast::error_code& ec) {
    return fail(errorf("proxy del host: %w", ctx.done() ? ctx.err() : s.error(ec)));
  };

  bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, target, 11};
  req.set(bhttp::field::host, target);
  if (proxyURL.hasUser)
    req.set(bhttp::field::proxy_authorization, "Basic " + base64(proxyURL.user + ":" + proxyURL.password));
  ConnStream stream(*conn);
  boost::beast::error_code ec;
  bhttp::write(stream, req, ec);
  if (ec) return failed(stream, ec);

  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(kConnectAnswerLimit);
  parser.skip(true);  // the answer's body, if any, is not read
  bhttp::read_header(stream, buf, parser, ec);
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
    return fail(errorf("proxy del host: su respuesta a CONNECT pasa de %d bytes", kConnectAnswerLimit));
  if (ec) return failed(stream, ec);
  const auto& res = parser.get();
  // Any other status is a refusal, other 2xx codes included. A proxy that sends no reason text
  // gets the standard one for its code.
  if (res.result_int() != 200) {
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(bhttp::obsolete_reason(res.result()));
    return fail(Error(format("el proxy del host rechazó la conexión a %s: %d %s", target, res.result_int(), reason)));
  }
  // The hook goes before conn is moved out, so a later cancel does not reach a connection that now
  // belongs to the caller.
  reg.reset();
  conn->setDeadline(std::nullopt);
  // read_header may read past the end of the head. What remains in buf already belongs to the
  // tunnel and would be lost if it were not handed on.
  std::string behind(static_cast<const char*>(buf.data().data()), buf.size());
  return bufferedConn(std::move(conn), std::move(behind));
}

}  // namespace velmora::net
