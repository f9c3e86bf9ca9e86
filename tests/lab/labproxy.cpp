/*
 * Answers one request per client connection: it records the head, checks credentials, then replies
 * itself or opens a tunnel that copies bytes until one end stops. acceptLoop() gives each
 * connection a thread running serve(), and a CONNECT goes on through tunnel() to relay(). Impl::mu
 * guards the shared lists and the counter as well as the set of open sockets. Shutdown depends on
 * that set: the destructor shuts the sockets in it to release blocked reads, so a socket is
 * entered before traffic flows on it and removed before it is closed.
 */
#include "labproxy.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <openssl/ssl.h>

#include "base/net.h"
#include "base/strings.h"
#include "labsock.h"

namespace velmora::lab {

namespace {

constexpr size_t kHeadLimit = 64 << 10;

using sock::Native;

// The client's side of a proxy connection: plain or TLS, blocking.
struct Side {
  // Borrowed from the connection's thread; freeing ssl does not close it, because SSL_set_fd
  // attaches it without ownership.
  Native fd;
  SSL* ssl = nullptr;
  ~Side() { SSL_free(ssl); }
  long read(char* buf, size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return sock::recvSome(fd, buf, n);
  }
  bool write(std::string_view data) {
    if (!ssl) return sock::sendAll(fd, data.data(), data.size());
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Decrypted bytes can wait inside the SSL object, where a poll on the socket does not see them,
  // so relay() asks here first.
  bool pending() const { return ssl && SSL_pending(ssl) > 0; }
};

// Byte by byte, so that nothing behind the head is taken.
std::string readHead(Side& s) {
  std::string head;
  char c;
  while (head.size() < kHeadLimit && !head.ends_with("\r\n\r\n") && s.read(&c, 1) == 1) head += c;
  // The head may be incomplete: reading also stops at 65536 bytes, at the end of the stream or on
  // a failure.
  return head;
}

std::string field(const std::string& head, std::string_view name) {
  for (auto line : split(head, '\n')) {
    line = trim(line);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && equalFold(trim(line.substr(0, colon)), name))
      return std::string(trim(line.substr(colon + 1)));
  }
  return "";
}

// Both directions until either side ends.
void relay(Side& client, Native target) {
  char buf[16384];
  for (;;) {
    bool fromClient = client.pending(), fromTarget = false;
    if (!fromClient && !sock::waitReadable(client.fd, target, fromClient, fromTarget)) return;
    if (fromClient) {
      long n = client.read(buf, sizeof buf);
      if (n <= 0 || !sock::sendAll(target, buf, static_cast<size_t>(n))) return;
    }
    if (fromTarget) {
      long n = sock::recvSome(target, buf, sizeof buf);
      if (n <= 0 || !client.write({buf, static_cast<size_t>(n)})) return;
    }
  }
}

}  // namespace

struct LabProxy::Impl {
  LabProxyOptions opts;
  SSL_CTX* tls = nullptr;
  std::unique_ptr<net::Listener> listener;
  int port = 0;
  net::TcpDialer dialer;
  std::thread acceptor;

  mutable std::mutex mu;
  // Guarded by mu:
  bool stopping = false;
  std::set<Native> open;  // to shut down on stop
  std::vector<std::thread> threads;
  std::vector<std::string> heads;
  int tunnels = 0;

  // Refuses once stopping is set, because the destructor has then already gone through open and
  // would join a thread whose socket nobody shuts down.
  bool track(Native fd) {
    std::lock_guard l(mu);
    if (stopping) return false;
    open.insert(fd);
    return true;
  }
  void untrack(Native fd) {
    std::lock_guard l(mu);
    open.erase(fd);
  }

  void acceptLoop() {
    for (;;) {
      auto conn = listener->accept();
      std::lock_guard l(mu);
      if (stopping) return;
      if (!conn) continue;
      Native fd = conn->get();
      open.insert(fd);
      // Started under mu, so the destructor finds the thread in threads; finished ones stay there
      // until then.
      threads.emplace_back([this, c = std::make_shared<net::Socket>(std::move(*conn))] {
        serve(c->get());
        untrack(c->get());
      });
    }
  }

  void serve(Native fd) {
    sock::ignoreBrokenPipe();
    Side client{fd};
    if (tls) {
      client.ssl = SSL_new(tls);
      SSL_set_fd(client.ssl, static_cast<int>(fd));
      if (SSL_accept(client.ssl) != 1) return;
    }
    std::string head = readHead(client);
    {
      std::lock_guard l(mu);
      // Stored before the credentials are checked, so refused requests show up in heads() too, as
      // does an empty head.
      heads.push_back(head);
    }
    if (!opts.credentials.empty() && field(head, "Proxy-Authorization") != "Basic " + base64(opts.credentials)) {
      client.write(
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"lab\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (!head.starts_with("CONNECT ")) {
      client.write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
      return;
    }
    // "CONNECT " is 8 characters long: in "CONNECT a.test:443 HTTP/1.1" the next space is at 18,
    // so 10 characters are taken, "a.test:443".
    tunnel(client, head.substr(8, head.find(' ', 8) - 8));
  }

  void tunnel(Side& client, const std::string& target) {
    // The last colon splits off the port, so "[::1]:443" gives "[::1]" and "443", and the brackets
    // are then removed.
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon), targetPort = target.substr(colon + 1);
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    if (!opts.resolveTo.empty()) host = opts.resolveTo;
    // The socket is not in open while it is being dialled, so the destructor cannot cut this
    // short; the deadline bounds the wait.
    auto fd = dialer.dial({}, host, targetPort, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!fd || !track(fd->get())) {
      client.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::string answer = "HTTP/1.1 200 Connection established\r\n";
    if (opts.answerPadding > 0) answer += "X-Padding: " + std::string(opts.answerPadding, 'p') + "\r\n";
    if (client.write(answer + "\r\n")) {
      {
        std::lock_guard l(mu);
        ++tunnels;
      }
      relay(client, fd->get());
    }
    untrack(fd->get());
  }
};

LabProxy::LabProxy(LabProxyOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = opts;
  if (opts.tls) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    if (!impl_->tls || SSL_CTX_use_certificate_chain_file(impl_->tls, opts.tls->serverCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->tls, opts.tls->serverKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      // Impl does not free the context and ~LabProxy() does not run when the constructor throws,
      // hence the explicit free.
      SSL_CTX_free(impl_->tls);
      throw std::runtime_error("lab proxy: certificate not usable");
    }
  }
  auto l = net::Listener::loopback();
  if (!l) {
    SSL_CTX_free(impl_->tls);
    throw std::runtime_error(l.error().text());
  }
  impl_->listener = std::move(*l);
  impl_->port = impl_->listener->port();
  impl_->acceptor = std::thread([raw = impl_.get()] { raw->acceptLoop(); });
}

LabProxy::~LabProxy() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
    impl_->listener->stop();
    for (Native fd : impl_->open) sock::shutdownBoth(fd);
  }
  // Joined without mu, which acceptLoop() takes after accept returns; once it has ended, threads
  // no longer grows.
  impl_->acceptor.join();
  {
    std::lock_guard l(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  SSL_CTX_free(impl_->tls);
}

int LabProxy::port() const { return impl_->port; }

std::string LabProxy::url(const std::string& userinfo, const std::string& host) const {
  return std::string(impl_->tls ? "https://" : "http://") + userinfo + host + ":" + std::to_string(impl_->port);
}

std::vector<std::string> LabProxy::heads() const {
  std::lock_guard l(impl_->mu);
  return impl_->heads;
}

int LabProxy::tunnels() const {
  std::lock_guard l(impl_->mu);
  return impl_->tunnels;
}

}  // namespace velmora::lab
