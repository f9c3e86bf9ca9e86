// The HTTP client: routes, kept connections, one exchange on the caller's
// thread, redirects. What goes on the wire is in http_wire.cpp.
#include <deque>
#include <map>
#include <mutex>

#include "base/dial.h"
#include "base/env.h"
#include "base/format.h"
#include "base/http.h"
#include "base/http_wire.h"
#include "base/strings.h"

namespace velmora::http {

const Error ErrTimeout("se agotó el tiempo de espera");

namespace {

constexpr int kMaxRedirects = 10;
// Kept connections per route; more may be open while busy.
constexpr size_t kKeptPerRoute = 4;

std::optional<SteadyTime> bounded(SteadyTime deadline) {
  return deadline == SteadyTime::max() ? std::nullopt : std::optional(deadline);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Kept {
  std::unique_ptr<net::Conn> conn;
  Time since;
};

}  // namespace

struct Client::Impl {
  explicit Impl(Options o) : opts(std::move(o)), dialer(net::tlsConfigFrom(opts.getenv)) {}

  Result<Route> route(const std::string& url) const;
  Result<std::unique_ptr<net::Conn>> open(const Context& ctx, const Route& r, SteadyTime deadline);
  std::unique_ptr<net::Conn> takeKept(const std::string& key);
  void keep(const std::string& key, std::unique_ptr<net::Conn> conn);
  Result<Response> exchange(const Context& ctx, const Request& req, SteadyTime deadline);

  Time now() const { return opts.now ? opts.now() : systemNow(); }
  // Moves the kept connections that waited too long into `out`. mu held.
  void dropExpired(std::vector<std::unique_ptr<net::Conn>>& out);

  const Options opts;
  net::Dialer dialer;
  std::mutex mu;
  std::map<std::string, std::deque<Kept>> kept;  // guarded by mu; oldest first
};

Result<Route> Client::Impl::route(const std::string& url) const {
  auto u = net::parseURL(url);
  if (!u) return fail(u.error());
  if (u->scheme != "http" && u->scheme != "https") return fail(errorf("esquema no soportado %q", u->scheme));
  Route r;
  r.url = *u;
  r.authority = authority(*u);
  r.key = u->scheme + "://" + u->hostPort(u->portOrDefault());
  std::string proxy = proxyFor(url, opts.getenv);
  if (proxy.empty()) return r;
  auto p = net::parseURL(proxy);
  if (!p) return fail(errorf("dirección de proxy inválida %q: %w", net::redactURL(proxy), p.error()));
  if (auto addr = net::upstreamAddress(*p); !addr) return fail(addr.error());
  r.proxy = *p;
  r.key += " via " + proxy;
  return r;
}

Result<std::unique_ptr<net::Conn>> Client::Impl::open(const Context& ctx, const Route& r, SteadyTime deadline) {
  bool https = r.url.scheme == "https";
  Result<std::unique_ptr<net::Conn>> conn;
  if (!r.proxy)
    conn = dialer.direct(ctx, r.url.host, r.url.portOrDefault(), deadline);
  else if (https)
    conn = dialer.tunnel(ctx, *r.proxy, r.url.hostPort(r.url.portOrDefault()), deadline);
  else
    return dialer.proxy(ctx, *r.proxy, deadline);  // plain http goes to the proxy in absolute form
  if (!conn || !https) return conn;
  return dialer.secure(ctx, std::move(*conn), r.url.host, deadline);
}

void Client::Impl::dropExpired(std::vector<std::unique_ptr<net::Conn>>& out) {
  Time t = now();
  for (auto it = kept.begin(); it != kept.end();) {
    auto& q = it->second;
    while (!q.empty()) {
      Duration age = t - q.front().since;
      if (age >= Duration::zero() && age < opts.idleTimeout) break;
      out.push_back(std::move(q.front().conn));
      q.pop_front();
    }
    it = q.empty() ? kept.erase(it) : std::next(it);
  }
}

std::unique_ptr<net::Conn> Client::Impl::takeKept(const std::string& key) {
  for (;;) {
    std::vector<std::unique_ptr<net::Conn>> closing;  // closed outside the lock
    std::unique_ptr<net::Conn> conn;
    {
      std::lock_guard l(mu);
      dropExpired(closing);
      auto it = kept.find(key);
      if (it == kept.end()) return nullptr;
      conn = std::move(it->second.back().conn);
      it->second.pop_back();
      if (it->second.empty()) kept.erase(it);
    }
    // Readable while it waited: the server closed it (or sent what nobody
    // asked for). Nothing has been written to it yet, so another is fine.
    if (!conn->readable()) return conn;
  }
}

void Client::Impl::keep(const std::string& key, std::unique_ptr<net::Conn> conn) {
  std::vector<std::unique_ptr<net::Conn>> closing;
  std::lock_guard l(mu);
  dropExpired(closing);
  auto& q = kept[key];
  if (q.size() >= kKeptPerRoute) {
    closing.push_back(std::move(q.front().conn));
    q.pop_front();
  }
  q.push_back({std::move(conn), now()});
}

Result<Response> Client::Impl::exchange(const Context& ctx, const Request& req, SteadyTime deadline) {
  auto r = route(req.url);
  if (!r) return fail(r.error());
  auto bytes = requestBytes(req, *r);
  if (!bytes) return fail(bytes.error());
  std::unique_ptr<net::Conn> conn = takeKept(r->key);
  if (!conn) {
    auto opened = open(ctx, *r, deadline);
    if (!opened) return fail(opened.error());
    conn = std::move(*opened);
  }
  conn->setDeadline(bounded(deadline));
  auto reg = ctx.onCancel([raw = conn.get()] { raw->wake(); });
  // From here on the server may have the request: no second try.
  size_t written = 0;
  if (Error e = conn->write(*bytes, written)) return fail(e);
  auto answer = readAnswer(*conn, req);
  reg.reset();  // no wake-up after this
  if (!answer) return fail(answer.error());
  if (answer->reusable && !ctx.done()) {
    conn->setDeadline(std::nullopt);
    keep(r->key, std::move(conn));
  }
  return std::move(answer->response);
}

Client::Client(Options opts) {
  if (!opts.getenv) opts.getenv = processEnv;
  impl_ = std::make_unique<Impl>(std::move(opts));
}

Client::~Client() = default;

Duration Client::timeout() const { return impl_->opts.timeout; }

Result<Response> Client::send(const Context& ctx, const Request& req) const {
  auto ended = [&] {
    Error cause = ctx.cause();
    std::vector<Error> wrapped{ctx.err()};
    if (cause && !cause.same(ctx.err())) wrapped.push_back(cause);
    return Error::wrap(format("%s %s: %s", req.method, net::redactURL(req.url), cause.text()), wrapped);
  };
  if (ctx.done()) return fail(ended());
  const Duration limit = impl_->opts.timeout;
  SteadyTime deadline = limit > Duration::zero() ? std::chrono::steady_clock::now() + limit : SteadyTime::max();

  const Request* current = &req;
  Request next;
  for (int hop = 0;; ++hop) {
    auto resp = impl_->exchange(ctx, *current, deadline);
    if (!resp) {
      if (ctx.done()) return fail(ended());
      if (Is(resp.error(), net::ErrTimeout) || std::chrono::steady_clock::now() >= deadline)
        return fail(errorf("%s %s: %w (%v)", req.method, net::redactURL(req.url), ErrTimeout, limit));
      return fail(errorf("%s %s: %w", req.method, net::redactURL(req.url), resp.error()));
    }
    if (!impl_->opts.followRedirects || !isRedirect(resp->status)) return resp;
    auto location = resp->header("Location");
    if (!location) return resp;
    if (hop == kMaxRedirects)
      return fail(errorf("%s %s: más de %d redirecciones", req.method, net::redactURL(req.url), kMaxRedirects));
    auto redirect = redirected(*current, resp->status, *location);
    if (!redirect) return fail(errorf("%s %s: %w", req.method, net::redactURL(req.url), redirect.error()));
    next = std::move(*redirect);
    current = &next;
  }
}

}  // namespace velmora::http
