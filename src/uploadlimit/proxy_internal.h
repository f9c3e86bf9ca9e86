// Pieces shared by the proxy's server, tunnels and forwarding.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "uploadlimit/bucket.h"
#include "uploadlimit/net.h"
#include "uploadlimit/proxy.h"

namespace velmora::uploadlimit {

constexpr size_t kChunk = 8192;  // largest paced write, and the copy buffer
// Without a limit nothing is paced: larger pieces cost far fewer system calls.
constexpr size_t kUnlimitedChunk = 131072;

inline std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Paces and counts what goes towards the storage.
struct Pacer {
  Bucket* bucket;
  Context ctx;  // the proxy's: ends every wait on Close
  std::atomic<int64_t>* sent;

  // Writes in chunks of at most kChunk bytes (kUnlimitedChunk while the
  // bucket has no limit), each after the bucket allowed it; `written` counts
  // what went out.
  Error write(net::Conn& dst, std::string_view data, size_t& written) const;
  // Copies src to dst, paced, until src ends or fails, or a write fails.
  void copy(net::Conn& dst, net::Conn& src) const;
};

// A short text answer ("text\n") that closes the connection; with
// `authenticate`, the Proxy-Authenticate challenge.
void reply(net::Conn& c, boost::beast::http::status status, std::string_view text, bool authenticate = false);

// A connection whose writes go through the pacer.
std::unique_ptr<net::Conn> throttledConn(std::unique_ptr<net::Conn> inner, const Pacer& pacer);

// Copies src to dst without pacing until either side ends or fails.
void copyPlain(net::Conn& dst, net::Conn& src);

// Beast's synchronous stream over a Conn. Keeps the last failure so that
// callers can report its text.
class ConnStream {
 public:
  explicit ConnStream(net::Conn& c) : c_(&c) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = c_->read(static_cast<char*>(b.data()), b.size());
      if (!n) return failed(n.error(), ec);
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    return 0;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    // Header fields come as many small pieces: send them together.
    std::string joined;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (joined.empty() && b.size() >= kChunk) return writeAll({static_cast<const char*>(b.data()), b.size()}, ec);
      if (joined.size() + b.size() > 4 * kChunk) break;
      joined.append(static_cast<const char*>(b.data()), b.size());
    }
    return writeAll(joined, ec);
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The failure behind the last error code, or the code's own text.
  Error error(const boost::beast::error_code& ec) const { return last_ ? last_ : Error(ec.message()); }

 private:
  size_t writeAll(std::string_view data, boost::beast::error_code& ec) {
    size_t written = 0;
    if (Error e = c_->write(data, written)) failed(e, ec);
    return written;
  }
  size_t failed(const Error& e, boost::beast::error_code& ec) {
    last_ = e;
    ec = Is(e, net::ErrTimeout) ? boost::beast::error_code(boost::beast::error::timeout)
                                : boost::beast::error_code(boost::asio::error::connection_reset);
    return 0;
  }

  net::Conn* c_;
  Error last_;
};

// Keeps a connection in the set that Close shuts down, for its lifetime (or
// until reset).
class Proxy::Tracked {
 public:
  explicit Tracked(Proxy& p) : p_(p) {}
  Tracked(Proxy& p, net::Conn* c) : p_(p) { track(c); }
  ~Tracked() { reset(); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  // False when the proxy is closing: the connection must end.
  bool track(net::Conn* c) {
    reset();
    if (p_.track(c)) c_ = c;
    return c_ != nullptr;
  }
  void reset() {
    if (c_) p_.untrack(c_);
    c_ = nullptr;
  }
  explicit operator bool() const { return c_ != nullptr; }

 private:
  Proxy& p_;
  net::Conn* c_ = nullptr;
};

}  // namespace velmora::uploadlimit
