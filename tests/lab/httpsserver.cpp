/*
 * Accepts loopback connections on one thread and serves each on its own, reading requests in turn
 * and turning the handler's reply into an answer, a delay or a chosen failure. The TLS calls
 * block, so stopping works from outside: stop() sets stopped_ under mu_, shuts the open sockets to
 * wake reads, and signals cv_ to wake waits. The acceptor is joined before the connection threads,
 * because it starts and reaps them. The handler runs on the connection threads, so it must cope
 * with concurrent calls.
 */
#include "httpsserver.h"

#include <algorithm>
#include <stdexcept>
// Asio's headers want it first with this compiler and language version.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/strings.h"
#include "labsock.h"

namespace velmora::lab {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> ServerRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

// Connection streams refer to both members, so an Impl has to outlive them.
struct HttpsServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
};

struct HttpsServer::Conn {
  explicit Conn(tcp::socket s, asio::ssl::context& tls) : stream(std::move(s), tls) {}
  beast::ssl_stream<tcp::socket> stream;
  std::optional<sock::Native> fd;  // none once closed
  std::thread thread;
  // Set as the thread's last step, after its final use of mu_, which lets reap() join while
  // holding that lock.
  std::atomic<bool> done{false};
};

HttpsServer::HttpsServer(const CertFiles& certs, Handler handler)
    : impl_(std::make_unique<Impl>()), handler_(std::move(handler)) {
  impl_->tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
  impl_->tls.use_certificate_chain_file(certs.serverCert);
  impl_->tls.use_private_key_file(certs.serverKey, asio::ssl::context::pem);
  auto listener = net::Listener::loopback();
  if (!listener) throw std::runtime_error(listener.error().text());
  listener_ = std::move(*listener);
  port_ = listener_->port();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::stop() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    stopped_ = true;
    // The joins below work on this copy without the lock, because finishing threads need mu_ in
    // closeConn().
    conns = conns_;
    for (auto& c : conns_)
      if (c->fd) sock::shutdownBoth(*c->fd);  // wakes a blocked read
  }
  cv_.notify_all();
  listener_->stop();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
  std::lock_guard l(mu_);
  conns_.clear();
}

bool HttpsServer::waitStop(std::chrono::milliseconds d) {
  std::unique_lock l(mu_);
  // Adding the largest duration to the current time would overflow, so this value means waiting
  // without a deadline.
  if (d == std::chrono::milliseconds::max()) {
    cv_.wait(l, [&] { return stopped_; });
    return true;
  }
  return cv_.wait_for(l, d, [&] { return stopped_; });
}

void HttpsServer::reap() {
  std::lock_guard l(mu_);
  auto it = std::remove_if(conns_.begin(), conns_.end(), [](const std::shared_ptr<Conn>& c) {
    if (!c->done) return false;
    c->thread.join();
    return true;
  });
  conns_.erase(it, conns_.end());
}

void HttpsServer::closeConn(Conn& c) {
  // Closing and clearing fd under the lock keeps stop() from shutting down a descriptor number the
  // system has already reused.
  std::lock_guard l(mu_);
  if (!c.fd) return;
  boost::system::error_code ec;
  c.stream.next_layer().close(ec);
  c.fd.reset();
}

void HttpsServer::acceptLoop() {
  for (;;) {
    auto accepted = listener_->accept();
    if (!accepted) {
      if (Is(accepted.error(), net::ErrStopped)) return;
      continue;
    }
    boost::system::error_code ec;
    tcp::socket s(impl_->io);
    // Ownership passes only if assign succeeds; on failure accepted still holds the socket.
    s.assign(tcp::v4(), accepted->get(), ec);
    if (ec) continue;
    (void)accepted->release();  // the stream owns it now
    ++accepted_;
    reap();
    auto c = std::make_shared<Conn>(std::move(s), impl_->tls);
    c->fd = c->stream.next_layer().native_handle();
    std::lock_guard l(mu_);
    // Checked under the same lock as the insertion, so a connection is either in stop()'s copy or
    // never gets a thread.
    if (stopped_) return;
    conns_.push_back(c);
    c->thread = std::thread([this, c] {
      serve(c);
      closeConn(*c);
      ++closed_;
      c->done = true;
    });
  }
}

void HttpsServer::serve(const std::shared_ptr<Conn>& c) {
  boost::system::error_code ec;
  c->stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  // Lives across requests, since one read may bring in the start of the next request.
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64u << 20);
    bhttp::read(c->stream, buf, parser, ec);
    if (ec) return;
    auto& msg = parser.get();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // "/a?b=1" gives "/a"; without a query find returns npos and substr keeps everything.
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.at = std::chrono::steady_clock::now();
    bool keepAlive = msg.keep_alive();

    Reply r = handler_(req);
    if (r.action == Reply::Action::Hang) {
      waitStop(std::chrono::milliseconds::max());
      return;
    }
    if (r.delay.count() > 0 && waitStop(r.delay)) return;
    if (r.action == Reply::Action::Reset) {
      // Takes effect when closeConn() closes the socket after the return.
      sock::resetOnClose(*c->fd);
      return;
    }
    if (r.action == Reply::Action::Close) return;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), 11};
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = std::move(r.body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    if (r.action == Reply::Action::Stall) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      bhttp::write_header(c->stream, sr, ec);
      // The head announces the full Content-Length, so a 7-byte body sends 3 bytes and leaves the
      // client waiting for 4.
      asio::write(c->stream, asio::buffer(res.body().data(), res.body().size() / 2), ec);
      waitStop(std::chrono::milliseconds::max());
      return;
    }
    bhttp::write(c->stream, res, ec);
    if (ec || !keepAlive || r.closeAfter) return;
  }
}

}  // namespace velmora::lab
