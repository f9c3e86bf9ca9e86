// CONNECT tunnels, the dialing behind them and the paced copies.
#include <condition_variable>
#include <tuple>
#include <vector>

#include <boost/beast/http/status.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "uploadlimit/proxy.h"
#include "uploadlimit/proxy_internal.h"

namespace velmora::uploadlimit {
namespace {

namespace http = boost::beast::http;

// Paces writes only; the other calls go straight to the inner connection. It owns that connection
// but only a copy of the Pacer, whose bucket and byte counter are pointers and must outlive this
// object.
class ThrottledConn : public net::Conn {
 public:
  ThrottledConn(std::unique_ptr<net::Conn> inner, const Pacer& pacer) : inner_(std::move(inner)), pacer_(pacer) {}
  Result<size_t> read(char* buf, size_t n) override { return inner_->read(buf, n); }
  Error write(std::string_view data, size_t& written) override { return pacer_.write(*inner_, data, written); }
  Error closeWrite() override { return inner_->closeWrite(); }
  void wake() override { inner_->wake(); }
  void setDeadline(std::optional<SteadyTime> t) override { inner_->setDeadline(t); }
  bool readable() override { return inner_->readable(); }

 private:
  std::unique_ptr<net::Conn> inner_;
  Pacer pacer_;
};

// Ends of the two copies of a tunnel.
class Finish {
 public:
  // The count changes under the mutex, so a waiter that has just found it too low can't miss the
  // notification before it sleeps.
  void one() {
    {
      std::lock_guard l(mu_);
      ++ended_;
    }
    cv_.notify_all();
  }
  // Counts nothing as ended; it makes waiters test the count and their `stop` again.
  void wake() { cv_.notify_all(); }
  // Waits until `n` copies ended, or `stop` says so, or the time passed.
  template <class Stop>
  void wait(int n, Stop stop, SteadyTime until = SteadyTime::max()) {
    std::unique_lock l(mu_);
    auto ready = [&] { return ended_ >= n || stop(); };
    // max() stands for "no limit", so it takes the untimed wait instead of being used as a real
    // moment in clock arithmetic.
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

// Splits a CONNECT target and fills in 443 when the port is absent or empty: "[::1]:8443" gives
// "::1" and "8443", while "example.com" and "example.com:" both give port "443". What can't be
// split cleanly gives nullopt.
std::optional<std::pair<std::string, std::string>> connectTarget(std::string_view target) {
  std::string_view host = target, port;
  if (!target.empty() && target[0] == '[') {
    size_t close = target.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = target.substr(1, close - 1);
    std::string_view rest = target.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (std::count(target.begin(), target.end(), ':') == 1) {
    // Exactly one colon means host and port. Text with several, such as "::1", stays whole as an
    // IPv6 host and gets the default port.
    size_t colon = target.find(':');
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  std::pair<std::string, std::string> out{host, port.empty() ? "443" : port};
  // Only what reads back as exactly this host and port: no user part, path,
  // stray bracket or bad port.
  auto u = parseURL("https://" + joinHostPort(out.first, out.second));
  if (!u || u->hasUser || !u->target.empty() || u->host != out.first || u->port != out.second) return std::nullopt;
  return out;
}

// Pays the bucket for each piece before sending it. `written` starts at zero and is right on
// failure too, so a caller can tell how much went out before a cancelled wait or a broken
// connection. Empty data succeeds without touching the bucket.
Error Pacer::write(net::Conn& dst, std::string_view data, size_t& written) const {
  written = 0;
  while (written < data.size()) {
    // The limit is asked about again for each piece, so one that is set or lifted in the middle of
    // a long write applies from the next piece on.
    size_t n = std::min(bucket->Unlimited() ? kUnlimitedChunk : kChunk, data.size() - written);
    if (Error e = bucket->Wait(ctx, static_cast<int64_t>(n))) return e;
    size_t w = 0;
    Error err = dst.write(data.substr(written, n), w);
    // Counted before the error is looked at, so the bytes of a partly failed write still show in
    // both totals. Relaxed order is enough for a plain tally.
    sent->fetch_add(static_cast<int64_t>(w), std::memory_order_relaxed);
    written += w;
    if (err) return err;
  }
  return {};
}

// End of input, a read error, a write error and a cancelled wait all just end the copy. The caller
// closes the write side afterwards, whichever it was.
void Pacer::copy(net::Conn& dst, net::Conn& src) const {
  // Sized once for either mode, since the limit may come or go between reads; this relies on
  // kChunk being no larger than kUnlimitedChunk.
  std::vector<char> buf(kUnlimitedChunk);
  for (;;) {
    // Under a limit, little is read ahead of the pacing.
    auto n = src.read(buf.data(), bucket->Unlimited() ? kUnlimitedChunk : kChunk);
    if (!n || *n == 0) return;
    size_t written = 0;
    if (write(dst, {buf.data(), *n}, written)) return;
  }
}

// The download direction: same loop as Pacer::copy, but it neither waits for the bucket nor adds
// to the sent counter.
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

Result<std::unique_ptr<net::Conn>> Proxy::dial(const Context& ctx, const std::string& target) {
  auto split = connectTarget(target);
  if (!split) return fail(errorf("destino inválido %q", target));
  auto& [host, port] = *split;
  // Fixed before the upstream is asked, so time spent choosing a proxy counts against the same
  // connect limit as the dialing.
  SteadyTime deadline = std::chrono::steady_clock::now() + opts_.connectTimeout;
  Url request{.scheme = "https", .host = host, .port = port};
  auto proxy = upstream_(request);
  if (!proxy) return fail(errorf("proxy del host: %w", proxy.error()));
  if (!*proxy) return dialer_.direct(ctx, host, port, deadline);
  return dialer_.tunnel(ctx, **proxy, target, deadline);
}

// Dials first, because a failure can only be answered with a 502 while the client still expects
// HTTP; once the 200 is out, the bytes belong to the two ends. Then one thread copies each way,
// and this one waits for them and cleans up. The client connection is borrowed, not owned.
void Proxy::tunnel(net::Conn& client, std::string buffered, const std::string& target) {
  auto upstream = dial(ctx_, target);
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
  // Both threads use these locals by reference, so once a thread is running, every way out of this
  // function has to join it first.
  Finish finish;
  Pacer pacer{bucket_.get(), ctx_, &sent_};
  auto out = startThread([&] {
    pacer.copy(up, *from);
    // Best effort: a peer that misses the end is cut at the drain limit below.
    std::ignore = up.closeWrite();
    finish.one();
  });
  if (!out) return;
  auto in = startThread([&] {
    copyPlain(client, up);
    std::ignore = client.closeWrite();  // as above
    finish.one();
  });
  if (!in) {
    // The first copy may be blocked on either connection, so both are woken before the join.
    client.wake();
    up.wake();
    out->join();
    return;
  }
  // Declared after `finish`, which its callback uses, so that it is destroyed before it.
  auto reg = ctx_.onCancel([&] { finish.wake(); });
  // Without a time limit, so an idle tunnel stays open until one direction ends. Cancellation is
  // not tested here, only in the wait that follows.
  finish.wait(1, [] { return false; });
  // One direction has ended, but the other may still be delivering, such as a response after the
  // client closed its sending side. It gets drainTimeout to finish, cut short by cancellation.
  finish.wait(
      2, [&] { return ctx_.done(); }, std::chrono::steady_clock::now() + opts_.drainTimeout);
  // Unblocks a copy that is still running after the drain; the joins would otherwise wait for as
  // long as its peer stays silent.
  client.wake();
  up.wake();
  out->join();
  in->join();
}

}  // namespace velmora::uploadlimit
