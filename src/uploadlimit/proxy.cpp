/*
 * Runs the local proxy from accept to shutdown. StartProxy makes the token, the listener and the
 * forwarder, then starts the accepting thread, which gives each admitted connection a thread of
 * its own. There serve reads a head, checks the token and passes the request to a tunnel or to the
 * forwarder, looping while the connection is kept. mu_ guards the connection sets and counters,
 * and workers take it on leaving, so a running worker must not be joined under it. Close only
 * signals and wakes; the destructor does the waiting.
 */
#include "uploadlimit/proxy.h"

#include <limits>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "uploadlimit/forward.h"
#include "uploadlimit/proxy_internal.h"
#include "uploadlimit/sockopt.h"

namespace velmora::uploadlimit {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Accepted connections get a small receive buffer, so that little of what
// restic counts as sent is still waiting in front of the pacing.
constexpr int kReceiveBuffer = 65536;
// A head is read whole before its token can be checked: small until then.
constexpr uint32_t kFirstHeadLimit = 16 * 1024;
// For later heads on a connection that has shown the token: 1 MiB instead of 16 KiB.
constexpr uint32_t kHeadLimit = 1 << 20;

}  // namespace

// Announces the end of the connection, and serve does return after each reply. Write errors end in
// ec and are dropped; the overload without it would throw out of the worker thread.
void reply(net::Conn& c, http::status status, std::string_view text, bool authenticate) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  if (authenticate) res.set(http::field::proxy_authenticate, "Basic realm=\"velmora\"");
  res.keep_alive(false);
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
  ConnStream s(c);
  boost::beast::error_code ec;
  http::write(s, res, ec);
}

// Members are initialised in the order the class declares them, so opts_ is already filled when
// dialer_ takes its dial function. The context has no parent: Close is what ends it.
Proxy::Proxy(std::shared_ptr<Bucket> bucket, Upstream upstream, ProxyOptions opts)
    : bucket_(std::move(bucket)),
      upstream_(upstream ? std::move(upstream) : environmentUpstream()),
      opts_(std::move(opts)),
      dialer_(net::tlsConfigFrom(processEnv), opts_.dial) {
  std::tie(ctx_, cancel_) = withCancel(Context());
}

// On an early return the destructor runs on a half-built object, hence the null and joinable
// checks there and in Close. The accepting thread starts last because it and the workers read
// listener_, forward_ and expectedAuth_ without a lock.
Result<std::unique_ptr<Proxy>> StartProxy(std::shared_ptr<Bucket> bucket, Upstream upstream, ProxyOptions opts) {
  std::unique_ptr<Proxy> p(new Proxy(std::move(bucket), std::move(upstream), std::move(opts)));
  auto token = randomHex(32);
  if (!token) return fail(token.error());
  p->token_ = *token;
  p->expectedAuth_ = "Basic " + base64("velmora:" + p->token_);
  auto listener = net::Listener::loopback();
  if (!listener) return fail(errorf("no se pudo abrir el proxy local: %w", listener.error()));
  p->listener_ = std::move(*listener);
  p->address_ = format("127.0.0.1:%d", p->listener_->port());
  p->forward_ = std::make_unique<Forwarder>(*p);
  p->acceptor_ = std::thread([raw = p.get()] {
    raw->acceptLoop();
    // Only Close ends the loop: the port closes now (a stopped listener
    // still takes connections on Windows).
    std::lock_guard l(raw->mu_);
    raw->listener_.reset();
  });
  return p;
}

Result<std::unique_ptr<Proxy>> StartMeter(const std::optional<Url>& storage, Upstream upstream, ProxyOptions opts) {
  if (storage && storage->scheme == "https")
    if (Error e = CheckUpstream(upstream, *storage)) return fail(e);
  return StartProxy(std::make_shared<Bucket>(0), std::move(upstream), std::move(opts));
}

// The acceptor is joined first, so that no worker can be added afterwards. The list is then moved
// out and joined without mu_, which the ending workers still need in leave.
Proxy::~Proxy() {
  Close();
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Worker> workers;
  {
    std::lock_guard l(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

std::string Proxy::URL() const { return "http://velmora:" + token_ + "@" + address_; }

// Cancelling first ends waits on ctx_ without needing the lock. closing_ is set in the same locked
// section that wakes conns_, so a connection is either woken here or refused by track and
// acceptLoop. listener_ may already be null if the accepting thread ended after the cancel.
void Proxy::Close() {
  cancel_();
  {
    std::lock_guard l(mu_);
    if (closing_) return;
    closing_ = true;
    if (listener_) listener_->stop();  // wakes accept
    for (auto* c : conns_) c->wake();
  }
  if (forward_) forward_->closeIdle();
}

// False means that Close has already gone through conns_: a connection added now would never be
// woken.
bool Proxy::track(net::Conn* c) {
  std::lock_guard l(mu_);
  if (closing_) return false;
  conns_.insert(c);
  return true;
}

void Proxy::untrack(net::Conn* c) {
  std::lock_guard l(mu_);
  conns_.erase(c);
}

void Proxy::authenticated(net::Conn* c) {
  std::lock_guard l(mu_);
  pending_.remove(c);
  --unknown_;
}

// Runs before the connection is released, so Close never wakes a dead pointer. With `known` set,
// authenticated has already lowered unknown_; lowering it twice would wrap the unsigned count.
void Proxy::leave(net::Conn* c, bool known) {
  std::lock_guard l(mu_);
  conns_.erase(c);
  if (known) return;
  pending_.remove(c);
  --unknown_;
}

// Joining under mu_ cannot deadlock here: `done` is set after leave has given the lock back.
void Proxy::reapWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = workers_.erase(it);
  }
}

// Called with mu_ held, so a replacement spawn must not run the function on the calling thread:
// leave would lock mu_ again.
std::optional<std::thread> Proxy::startThread(std::function<void()> run) {
  try {
    if (opts_.spawn) return opts_.spawn(std::move(run));
    return std::thread(std::move(run));
  } catch (const std::system_error& e) {
    opts_.log.warn("el proxy local no pudo crear un hilo: se cierra la conexión", {{"error", Error(e.what())}});
    return std::nullopt;
  }
}

// With maxPending at 32, a 33rd connection without token pushes out the oldest. That one leaves
// pending_ now but stays in unknown_ until its thread ends; at 64 new ones are dropped outright.
void Proxy::admit(std::shared_ptr<net::Conn> c) {
  reapWorkers();
  // Dropping c closes it.
  if (workers_.size() >= opts_.maxConnections || unknown_ >= 2 * opts_.maxPending) return;
  if (pending_.size() >= opts_.maxPending) {
    pending_.front()->wake();  // its thread ends at its next read
    pending_.pop_front();
  }
  conns_.insert(c.get());
  pending_.push_back(c.get());
  ++unknown_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The new thread may finish at once, but its leave waits for mu_ until the worker is listed. The
  // captured shared_ptr keeps the connection open while serve runs.
  auto thread = startThread([this, c, done] {
    leave(c.get(), serve(*c));
    done->store(true);
  });
  if (!thread) {
    conns_.erase(c.get());
    pending_.remove(c.get());
    --unknown_;
    return;
  }
  workers_.push_back({std::move(*thread), done});
}

void Proxy::acceptLoop() {
  bool failing = false;
  for (;;) {
    auto conn = listener_->accept();
    if (!conn) {
      if (ctx_.done() || Is(conn.error(), net::ErrStopped)) return;
      // Out of descriptors or memory: say so once, try again a little later.
      if (!failing)
        opts_.log.warn("el proxy local no puede aceptar conexiones: se reintenta", {{"error", conn.error()}});
      failing = true;
      if (!sleep(ctx_, 100ms)) return;
      continue;
    }
    failing = false;
    smallReceiveBuffer(*conn, kReceiveBuffer);
    // Held from the check of closing_ until admit has registered the connection, so Close cannot
    // slip in between.
    std::lock_guard l(mu_);
    if (closing_) return;
    admit(net::tcpConn(std::move(*conn)));
  }
}

// The length check comes first because the comparison reads both sides to the same length.
// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guess was right.
bool Proxy::authorized(std::string_view header) const {
  return header.size() == expectedAuth_.size() &&
         CRYPTO_memcmp(header.data(), expectedAuth_.data(), header.size()) == 0;
}

// The deadline covers the whole head, not each read, and is lifted afterwards so that it does not
// cut off a body or tunnel. Beast's default body limit would refuse large uploads. Bytes read past
// the head stay in buf for the caller.
HeadRead readHead(net::Conn& client, boost::beast::flat_buffer& buf, RequestParser& parser, bool known,
                  Duration timeout) {
  parser.header_limit(known ? kHeadLimit : kFirstHeadLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  ConnStream stream(client);
  boost::beast::error_code ec;
  client.setDeadline(std::chrono::steady_clock::now() + timeout);
  http::read_header(stream, buf, parser, ec);
  client.setDeadline(std::nullopt);
  if (!ec) return HeadRead::Read;
  if (ec == http::error::end_of_stream || ec == boost::beast::error::timeout ||
      ec == boost::asio::error::connection_reset)
    return HeadRead::Closed;
  return HeadRead::Bad;
}

Route route(const RequestParser::value_type& req) {
  if (req.method() == http::verb::connect) {
    auto split = connectTarget(sv(req.target()));
    if (!split) return {};
    return {.kind = Route::Kind::Tunnel, .tunnel = joinHostPort(split->first, split->second)};
  }
  auto target = parseURL(sv(req.target()));
  if (!target) return {};
  return {.kind = Route::Kind::Forward, .target = std::move(*target)};
}

// The result tells leave whether the token was ever accepted, not how the last request went. Each
// request has to carry the token, also after the first.
bool Proxy::serve(net::Conn& conn) {
  net::Conn* client = &conn;
  boost::beast::flat_buffer buf;
  bool known = false;  // the token was shown on this connection
  for (;;) {
    RequestParser parser;
    HeadRead got = readHead(*client, buf, parser, known, known ? opts_.headerTimeout : opts_.firstHeadTimeout);
    if (got != HeadRead::Read) {
      if (got == HeadRead::Bad) reply(*client, http::status::bad_request, "400 Bad Request", false);
      return known;
    }
    auto& req = parser.get();
    if (!authorized(sv(req[http::field::proxy_authorization]))) {
      reply(*client, http::status::proxy_authentication_required, "velmora: falta el token del proxy", true);
      return known;
    }
    if (!known) authenticated(client);
    known = true;
    Route to = route(req);
    switch (to.kind) {
      case Route::Kind::Tunnel: {
        // The client may have sent the start of its stream right behind the CONNECT head; those
        // bytes are already in buf and would be lost to the tunnel.
        std::string buffered(static_cast<const char*>(buf.data().data()), buf.size());
        tunnel(*client, std::move(buffered), to.tunnel);
        return known;
      }
      case Route::Kind::NotProxy:
        reply(*client, http::status::bad_request, "velmora: se esperaba un pedido de proxy", false);
        return known;
      case Route::Kind::Forward:
        if (!forward_->serve(*client, buf, parser, to.target)) return known;
    }
  }
}

}  // namespace velmora::uploadlimit
