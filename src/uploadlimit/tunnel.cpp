// CONNECT tunnels, the dialing behind them and the paced copies.
#include <condition_variable>
#include <tuple>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "uploadlimit/proxy.h"
#include "uploadlimit/proxy_internal.h"

namespace velmora::uploadlimit {
namespace {

namespace http = boost::beast::http;

class ThrottledConn : public net::Conn {
 public:
  ThrottledConn(std::unique_ptr<net::Conn> inner, const Pacer& pacer) : inner_(std::move(inner)), pacer_(pacer) {}
  Result<size_t> read(char* buf, size_t n) override { return inner_->read(buf, n); }
  Error write(std::string_view data, size_t& written) override { return pacer_.write(*inner_, data, written); }
  Error closeWrite() override { return inner_->closeWrite(); }
  void wake() override { inner_->wake(); }
  void setReadDeadline(std::optional<SteadyTime> t) override { inner_->setReadDeadline(t); }

 private:
  std::unique_ptr<net::Conn> inner_;
  Pacer pacer_;
};

// host:port of a CONNECT request; 443 when no port is given.
std::pair<std::string, std::string> connectTarget(std::string_view target) {
  std::string_view host = target, port;
  if (!target.empty() && target[0] == '[') {
    size_t close = target.find(']');
    host = target.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < target.size() && target[close + 1] == ':')
      port = target.substr(close + 2);
  } else if (std::count(target.begin(), target.end(), ':') == 1) {
    size_t colon = target.find(':');
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  return {std::string(host), port.empty() ? "443" : std::string(port)};
}

// Ends of the two copies of a tunnel.
class Finish {
 public:
  void one() {
    {
      std::lock_guard l(mu_);
      ++ended_;
    }
    cv_.notify_all();
  }
  void wake() { cv_.notify_all(); }
  // Waits until `n` copies ended, or `stop` says so, or the time passed.
  template <class Stop>
  void wait(int n, Stop stop, SteadyTime until = SteadyTime::max()) {
    std::unique_lock l(mu_);
    auto ready = [&] { return ended_ >= n || stop(); };
    if (until == SteadyTime::max())
      cv_.wait(l, ready);
    else
      cv_.wait_until(l, until, ready);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;  // guarded by mu_
};

}  // namespace

Error Pacer::write(net::Conn& dst, std::string_view data, size_t& written) const {
  written = 0;
  while (written < data.size()) {
    size_t n = std::min(bucket->Unlimited() ? kUnlimitedChunk : kChunk, data.size() - written);
    if (Error e = bucket->Wait(ctx, static_cast<int64_t>(n))) return e;
    size_t w = 0;
    Error err = dst.write(data.substr(written, n), w);
    sent->fetch_add(static_cast<int64_t>(w), std::memory_order_relaxed);
    written += w;
    if (err) return err;
  }
  return {};
}

void Pacer::copy(net::Conn& dst, net::Conn& src) const {
  std::vector<char> buf(kUnlimitedChunk);
  for (;;) {
    // Under a limit, little is read ahead of the pacing.
    auto n = src.read(buf.data(), bucket->Unlimited() ? kUnlimitedChunk : kChunk);
    if (!n || *n == 0) return;
    size_t written = 0;
    if (write(dst, {buf.data(), *n}, written)) return;
  }
}

void copyPlain(net::Conn& dst, net::Conn& src) {
  std::vector<char> buf(kUnlimitedChunk);
  for (;;) {
    auto n = src.read(buf.data(), buf.size());
    if (!n || *n == 0) return;
    size_t written = 0;
    if (dst.write({buf.data(), *n}, written)) return;
  }
}

std::unique_ptr<net::Conn> throttledConn(std::unique_ptr<net::Conn> inner, const Pacer& pacer) {
  return std::make_unique<ThrottledConn>(std::move(inner), pacer);
}

Result<Fd> Proxy::dialTCP(const Context& ctx, const std::string& host, const std::string& port) {
  if (opts_.dial) return opts_.dial(ctx, host, port);
  return net::dialTCP(ctx, host, port, opts_.connectTimeout);
}

Result<std::unique_ptr<net::Conn>> Proxy::dial(const Context& ctx, const std::string& target) {
  auto [host, port] = connectTarget(target);
  Url request{.scheme = "https", .host = host, .port = port};
  auto proxy = upstream_(request);
  if (!proxy) return fail(errorf("proxy del host: %w", proxy.error()));
  if (!*proxy) {
    auto fd = dialTCP(ctx, host, port);
    if (!fd) return fail(fd.error());
    return net::tcpConn(std::move(*fd));
  }
  const Url& up = **proxy;
  if (auto addr = upstreamAddress(up); !addr) return fail(addr.error());
  auto fd = dialTCP(ctx, up.host, up.portOrDefault());
  if (!fd) return fail(errorf("proxy del host: %w", fd.error()));
  std::unique_ptr<net::Conn> conn;
  if (up.scheme == "https") {
    auto tls = tls_.handshake(ctx, std::move(*fd), up.host);
    if (!tls) return fail(errorf("proxy del host: %w", tls.error()));
    conn = std::move(*tls);
  } else {
    conn = net::tcpConn(std::move(*fd));
  }
  conn->setReadDeadline(ctx.deadline());

  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (up.hasUser) req.set(http::field::proxy_authorization, "Basic " + base64(up.user + ":" + up.password));
  ConnStream stream(*conn);
  boost::beast::error_code ec;
  http::write(stream, req, ec);
  if (ec) return fail(errorf("proxy del host: %w", stream.error(ec)));

  boost::beast::flat_buffer buf(4096);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the answer's body, if any, is not read
  http::read_header(stream, buf, parser, ec);
  if (ec) return fail(errorf("proxy del host: %w", stream.error(ec)));
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
    return fail(Error(format("el proxy del host rechazó la conexión a %s: %d %s", target, res.result_int(), reason)));
  }
  conn->setReadDeadline(std::nullopt);
  std::string behind(static_cast<const char*>(buf.data().data()), buf.size());
  return net::bufferedConn(std::move(conn), std::move(behind));
}

void Proxy::tunnel(net::Conn& client, std::string buffered, std::string_view requested) {
  auto [host, port] = connectTarget(requested);
  std::string target = joinHostPort(host, port);
  auto [dctx, dcancel] = withTimeout(ctx_, opts_.connectTimeout);
  auto upstream = dial(dctx, target);
  dcancel();
  if (!upstream) {
    reply(client, http::status::bad_gateway, "velmora: " + upstream.error().text());
    return;
  }
  net::Conn& up = **upstream;
  Tracked tracked(*this, &up);
  if (!tracked) return;
  size_t written = 0;
  if (client.write("HTTP/1.1 200 Connection established\r\n\r\n", written)) return;

  // Bytes the server read behind the request belong to the tunnel.
  auto from = net::bufferedConn(net::borrow(client), std::move(buffered));
  Finish finish;
  Pacer pacer{bucket_.get(), ctx_, &sent_};
  std::thread out([&] {
    pacer.copy(up, *from);
    // Best effort: a peer that misses the end is cut at the drain limit below.
    std::ignore = up.closeWrite();
    finish.one();
  });
  std::thread in([&] {
    copyPlain(client, up);
    std::ignore = client.closeWrite();  // as above
    finish.one();
  });
  auto reg = ctx_.onCancel([&] { finish.wake(); });
  finish.wait(1, [] { return false; });
  finish.wait(
      2, [&] { return ctx_.done(); }, std::chrono::steady_clock::now() + opts_.drainTimeout);
  client.wake();
  up.wake();
  out.join();
  in.join();
}

}  // namespace velmora::uploadlimit
