// Helpers for the tests that talk to a Proxy.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testnet.h"
#include "uploadlimit/proxy.h"

namespace velmora::uploadlimit::testnet {

// The last colon is the one before the port; earlier ones follow the scheme and the user name.
inline int proxyPort(const Proxy& p) { return std::stoi(p.URL().substr(p.URL().rfind(':') + 1)); }
inline std::string token(const Proxy& p) {
  std::string u = p.URL();
  size_t b = u.find("velmora:") + 8;
  return u.substr(b, u.find('@') - b);
}
inline std::string auth(const Proxy& p) { return "Basic " + base64("velmora:" + token(p)); }

// Records every dial and sends it to a local port instead.
struct DialLog {
  // Guards `targets`; tests read them through all(), which returns a copy taken under the lock.
  std::mutex mu;
  std::vector<std::string> targets;
  net::TcpDialer dialer;
  std::vector<std::string> all() {
    std::lock_guard l(mu);
    return targets;
  }
};
inline net::TcpDial redirect(int port, std::shared_ptr<DialLog> log) {
  // The function shares ownership of the log, so the log and its dialer live as long as either
  // side needs them.
  return [port, log](const Context& ctx, const std::string& host, const std::string& p, SteadyTime deadline) {
    {
      // Locked only for the entry, not while dialing, so one slow connection does not hold up the
      // others.
      std::lock_guard l(log->mu);
      log->targets.push_back(joinHostPort(host, p));
    }
    return log->dialer.dial(ctx, "127.0.0.1", std::to_string(port), deadline);
  };
}

inline Upstream direct() {
  // An empty optional inside a successful result means no proxy.
  return [](const Url&) -> Result<std::optional<Url>> { return std::optional<Url>(); };
}
inline Upstream via(std::string proxy) {
  // Parsed at each call and dereferenced unchecked, so `proxy` must be a valid URL.
  return [proxy](const Url&) -> Result<std::optional<Url>> { return std::optional<Url>(*parseURL(proxy)); };
}

inline std::unique_ptr<Proxy> start(std::shared_ptr<Bucket> bucket, Upstream up, ProxyOptions opts = {}) {
  auto p = StartProxy(std::move(bucket), std::move(up), std::move(opts));
  // ADD_FAILURE marks the test as failed but does not stop it: the caller gets a null pointer and
  // must check it before use.
  if (!p) ADD_FAILURE() << p.error().text();
  return p ? std::move(*p) : nullptr;
}

// Sends CONNECT (and `behind`, in the same write) and reads the answer's head.
struct Tunnel {
  Sock fd;
  Response answer;
};
inline std::unique_ptr<Tunnel> connectThrough(const Proxy& p, const std::string& target,
                                              const std::string& behind = "") {
  auto t = std::make_unique<Tunnel>();
  t->fd = connectTo(proxyPort(p));
  sendAll(t->fd.get(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: " + auth(p) +
                           "\r\n\r\n" + behind);
  // The head is read byte by byte, so without a Content-Length whatever the tunnel sends after it
  // stays in the socket for the test to read.
  t->answer = readResponse(t->fd.get());
  return t;
}

inline Response ask(const Proxy& p, const std::string& request) {
  Sock fd = connectTo(proxyPort(p));
  sendAll(fd.get(), request);
  return readResponse(fd.get());
}

// A loopback port that nothing listens on.
inline int deadPort() {
  int port = 0;
  // The port is found by listening on it; `fd` goes out of scope on return.
  auto fd = net::listenLoopback(port);
  return port;
}

}  // namespace velmora::uploadlimit::testnet
