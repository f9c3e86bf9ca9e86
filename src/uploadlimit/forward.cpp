/*
 * Relays one plain HTTP request at a time between a client and an upstream connection. serve picks
 * the route, rewrites the headers with prepare, gets a connection from take or open, and lets
 * exchange send the request and read the answer's header; relayAnswer then streams the body back.
 * A connection whose answer was read to its end goes to keep, where a later request with the same
 * key can take it. The idle lists and closed_ are shared under mu_, while a connection in use
 * belongs to the one serve call that holds it.
 */
#include "uploadlimit/forward.h"

#include <limits>

#include <boost/beast/http.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "uploadlimit/proxy.h"
#include "uploadlimit/proxy_internal.h"

namespace velmora::uploadlimit {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using SteadyClock = std::chrono::steady_clock;

// Counts per key, that is per pair of upstream proxy and target, not over the whole map.
constexpr size_t kMaxIdlePerHost = 16;

// Removes the headers that concern only one hop, including those that the
// Connection header names.
template <class Fields>
void stripHopByHop(Fields& f) {
  // The names are copied before anything is erased, because the loop reads them out of the very
  // Connection fields that the erasing below destroys.
  std::vector<std::string> named;
  for (auto it = f.find(http::field::connection); it != f.end() && it->name() == http::field::connection; ++it)
    for (auto token : http::token_list(it->value())) named.emplace_back(token);
  for (const auto& n : named) f.erase(n);
  for (auto name : {http::field::connection, http::field::proxy_connection, http::field::keep_alive,
                    http::field::proxy_authenticate, http::field::proxy_authorization, http::field::te,
                    http::field::trailer, http::field::transfer_encoding, http::field::upgrade})
    f.erase(name);
}

// Moves a message body from `in` to `out` through a small buffer, as it
// arrives. The header has been written already.
template <bool isRequest>
Error relayBody(ConnStream& out, ConnStream& in, boost::beast::flat_buffer& inBuf,
                http::parser<isRequest, http::buffer_body>& p, http::serializer<isRequest, http::buffer_body>& sr) {
  char buf[kChunk];
  error_code ec;
  // The body is tested at the end so that a message without one still makes one pass, which writes
  // an empty last buffer and lets the serializer finish.
  do {
    if (!p.is_done()) {
      p.get().body().data = buf;
      p.get().body().size = sizeof buf;
      http::read_some(in, inBuf, p, ec);  // what has arrived; not a full buffer
      // With buffer_body this code means that the caller's buffer is used up, not that the
      // transfer failed; the same holds for the write below.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return in.error(ec);
      // The parser leaves in size the room it did not fill: if 300 bytes arrived, size is 300
      // below the full buffer and n becomes 300.
      size_t n = sizeof buf - p.get().body().size;
      // An empty buffer would end a chunked body early.
      p.get().body().data = n > 0 ? buf : nullptr;
      p.get().body().size = n;
      p.get().body().more = !p.is_done();
      // Reached when the read consumed only framing, such as a chunk header. Nothing is written
      // and the loop reads on.
      if (n == 0 && !p.is_done()) continue;
    } else {
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
    }
    http::write(out, sr, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return out.error(ec);
  } while (!p.is_done() && !sr.is_done());
  return {};
}

}  // namespace

struct Forwarder::Upstream {
  std::unique_ptr<net::Conn> conn;  // paced
  boost::beast::flat_buffer buf;
  SteadyClock::time_point idleSince;
  bool reused = false;
};

Forwarder::Forwarder(Proxy& p) : p_(p) {}

Forwarder::~Forwarder() { closeIdle(); }

// The lists are swapped out so that the connections are destroyed after mu_ is released. Setting
// closed_ in the same locked step means that an exchange still running cannot put its connection
// back afterwards.
void Forwarder::closeIdle() {
  std::map<std::string, std::deque<UpstreamPtr>> idle;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
}

// Takes from the back, where keep puts the latest, so the connection with the shortest idle time
// is tried first. Those that fail the test are closed as they go out of scope.
Forwarder::UpstreamPtr Forwarder::take(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& q = it->second;
  while (!q.empty()) {
    UpstreamPtr up = std::move(q.back());
    q.pop_back();
    // A kept connection that the server closed (or that has stray bytes) is
    // readable while idle.
    if (SteadyClock::now() - up->idleSince < p_.opts_.idleTimeout && !up->conn->readable()) {
      up->reused = true;
      return up;
    }
  }
  idle_.erase(it);
  return nullptr;
}

// Owns the connection from here on: returning early, because of closed_ or a full list, closes it.
// The oldest are at the front, so the purge can stop at the first one still fresh.
void Forwarder::keep(const std::string& key, UpstreamPtr up) {
  std::lock_guard l(mu_);
  if (closed_) return;
  auto& q = idle_[key];
  // Drop the ones that waited too long.
  while (!q.empty() && SteadyClock::now() - q.front()->idleSince >= p_.opts_.idleTimeout) q.pop_front();
  if (q.size() >= kMaxIdlePerHost) return;
  up->idleSince = SteadyClock::now();
  q.push_back(std::move(up));
}

Result<Forwarder::UpstreamPtr> Forwarder::open(const Url& target, const std::optional<Url>& proxy) {
  SteadyTime deadline = SteadyClock::now() + p_.opts_.connectTimeout;
  auto conn = proxy ? p_.dialer_.proxy(p_.ctx_, *proxy, deadline)
                    : p_.dialer_.direct(p_.ctx_, target.host, target.portOrDefault(), deadline);
  if (!conn) return fail(conn.error());
  auto up = std::make_unique<Upstream>();
  // The wrapper ties the connection to the shared bucket, the proxy's context and its sent
  // counter, so kept connections go on being paced when they are reused.
  up->conn = throttledConn(std::move(*conn), Pacer{p_.bucket_.get(), p_.ctx_, &p_.sent_});
  return up;
}

// The flags in the outcome tell serve what is still possible after an error: sentBody limits a
// second try, and answered rules out both that and an error reply.
Forwarder::Outcome Forwarder::exchange(ConnStream& in, boost::beast::flat_buffer& buf, RequestParser& parser,
                                       Upstream& up, bool head, std::optional<ResponseParser>& rp) {
  ConnStream out(*up.conn);
  error_code ec;
  http::request_serializer<http::buffer_body> sr{parser.get()};
  http::write_header(out, sr, ec);
  if (ec) return {out.error(ec), false, false};
  if (Error e = relayBody(out, in, buf, parser, sr)) return {e, true, false};
  // The answer, after any interim (1xx) ones, which go on to the client.
  for (bool interim = false;; interim = true) {
    // A parser handles a single message, so each interim answer needs a fresh one. The limit is
    // lifted because Beast's default would cut off large downloads.
    rp.emplace();
    rp->body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may announce a length without sending a body; without skip the parser
    // would wait for those bytes.
    if (head) rp->skip(true);
    http::read_header(out, up.buf, *rp, ec);
    if (ec) return {out.error(ec), true, interim};
    int status = rp->get().result_int();
    if (status < 100 || status >= 200 || status == 101) return {};
    http::response<http::empty_body> note{rp->get().result(), 11};
    for (const auto& f : rp->get()) note.insert(f.name_string(), f.value());
    http::write(in, note, ec);
    if (ec) return {in.error(ec), true, true};
  }
}

bool Forwarder::relayAnswer(ConnStream& in, Upstream& up, ResponseParser& rp, bool head, bool clientKeepAlive,
                            bool& reusable) {
  auto& res = rp.get();
  // Read before stripHopByHop, which removes the Connection field that this result depends on.
  bool upKeepAlive = res.keep_alive();
  bool chunked = rp.chunked();
  int status = res.result_int();
  // Without a length or chunks, the body ends where the upstream closes. The client can learn that
  // end only from a close as well, so its connection is not kept then.
  bool delimited = head || chunked || rp.content_length() || status == 204 || status == 304;
  stripHopByHop(res);
  if (chunked) res.chunked(true);
  bool keepClient = clientKeepAlive && delimited;
  res.keep_alive(keepClient);
  ConnStream out(*up.conn);
  http::response_serializer<http::buffer_body> rs{res};
  error_code ec;
  http::write_header(in, rs, ec);
  if (ec || relayBody(in, out, up.buf, rp, rs)) return false;
  // Bytes left unread would be taken for the start of the next answer, so the message must have
  // been parsed to its end.
  reusable = upKeepAlive && rp.is_done();
  return keepClient;
}

void Forwarder::prepare(http::request<http::buffer_body>& req, bool chunked, const Url& target,
                        const std::optional<Url>& proxy) {
  stripHopByHop(req);
  if (chunked) req.chunked(true);
  if (proxy) {
    // Set after the stripping, which has removed any Proxy-Authorization the client sent; the
    // credentials here are those for the next proxy.
    if (proxy->hasUser)
      req.set(http::field::proxy_authorization, "Basic " + base64(proxy->user + ":" + proxy->password));
  } else {
    req.target(target.target.empty() ? "/" : target.target);  // origin form for the server itself
  }
  if (req.find(http::field::host) == req.end())
    req.set(http::field::host, target.port.empty() ? target.host : target.hostPort(target.port));
  req.keep_alive(true);
}

bool Forwarder::serve(net::Conn& client, boost::beast::flat_buffer& buf, RequestParser& parser, const Url& target) {
  auto& req = parser.get();
  // Must be read before prepare, which sets keep-alive on the request whatever the client asked
  // for.
  bool clientKeepAlive = req.keep_alive();
  bool head = req.method() == http::verb::head;
  if (target.scheme != "http") {
    reply(client, http::status::bad_gateway, format("velmora: esquema no soportado %q", target.scheme));
    return false;
  }
  auto proxy = p_.upstream_(target);
  if (!proxy) {
    reply(client, http::status::bad_gateway, "velmora: " + errorf("proxy del host: %w", proxy.error()).text());
    return false;
  }
  // The part before the bar is empty for a direct route, so a direct connection is not mixed up
  // with one that leads through a proxy to the same host.
  std::string key = (*proxy ? (*proxy)->scheme + "://" + (*proxy)->hostPort((*proxy)->portOrDefault()) : "") + "|" +
                    target.hostPort("80");
  bool replayable = parser.is_done();  // no body to read from the client
  prepare(req, parser.chunked(), target, *proxy);

  ConnStream in(client);
  UpstreamPtr up;
  // Declared after up and therefore destroyed before it, so on every return the tracking ends
  // while the connection still exists.
  Proxy::Tracked tracked(p_);
  std::optional<ResponseParser> rp;
  for (int attempt = 0;; ++attempt) {
    // Only the first try may use a kept connection. The second opens a new one, and retry demands
    // attempt 0, so the loop runs at most twice.
    auto taken = attempt == 0 ? take(key) : UpstreamPtr();
    if (!taken) {
      auto opened = open(target, *proxy);
      if (!opened) {
        reply(client, http::status::bad_gateway, "velmora: " + opened.error().text());
        return false;
      }
      taken = std::move(*opened);
    }
    up = std::move(taken);
    if (!tracked.track(up->conn.get())) return false;
    Outcome o = exchange(in, buf, parser, *up, head, rp);
    if (!o.err) break;
    // A kept connection that the server closed meanwhile: once more over a
    // new one, when nothing of the request is lost.
    bool retry = attempt == 0 && up->reused && !o.answered && (!o.sentBody || replayable);
    // Tracking ends before the connection is destroyed, as it was given a raw pointer. A GET
    // without a body may be repeated, but a POST whose body has begun to flow may not, since those
    // bytes have left the client's buffer.
    tracked.reset();
    up.reset();
    if (!retry) {
      if (!o.answered) reply(client, http::status::bad_gateway, "velmora: " + o.err.text());
      return false;
    }
  }
  if (rp->get().result_int() == 101) {
    reply(client, http::status::bad_gateway, "velmora: cambio de protocolo no soportado");
    return false;
  }
  bool reusable = false;
  bool keepClient = relayAnswer(in, *up, *rp, head, clientKeepAlive, reusable);
  if (reusable) {
    tracked.reset();
    keep(key, std::move(up));
  }
  return keepClient;
}

}  // namespace velmora::uploadlimit
