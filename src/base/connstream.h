// Beast's synchronous stream over a Conn, so that Beast's parsers and
// serializers read and write our connections.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/net.h"

namespace velmora::net {

// Keeps the last failure so that callers can report its text. Not
// thread-safe: one reader and one writer, as the Conn allows.
class ConnStream {
 public:
  explicit ConnStream(Conn& c) : c_(&c) {}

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
      if (joined.empty() && b.size() >= kJoinUpTo) return writeAll({static_cast<const char*>(b.data()), b.size()}, ec);
      if (joined.size() + b.size() > 4 * kJoinUpTo) break;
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
  static constexpr size_t kJoinUpTo = 8192;

  size_t writeAll(std::string_view data, boost::beast::error_code& ec) {
    size_t written = 0;
    if (Error e = c_->write(data, written)) failed(e, ec);
    return written;
  }
  size_t failed(const Error& e, boost::beast::error_code& ec) {
    last_ = e;
    ec = Is(e, ErrTimeout) ? boost::beast::error_code(boost::beast::error::timeout)
                           : boost::beast::error_code(boost::asio::error::connection_reset);
    return 0;
  }

  Conn* c_;
  Error last_;
};

}  // namespace velmora::net
