// Pieces shared by the proxy's server, tunnels and forwarding.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "base/connstream.h"
#include "base/net.h"
#include "uploadlimit/bucket.h"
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

// Beast's parsers read and write our connections through it.
using net::ConnStream;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// How reading a client's request head ended.
enum class HeadRead {
  Read,
  Closed,  // the client left or let the deadline pass: nothing to answer
  Bad,     // malformed or too large: answer 400
};

// Reads the next request head from `client` into `parser`; `buf` keeps what
// was read behind it. Until the token was shown (`known` false) the head is
// small and `timeout` is the short one.
HeadRead readHead(net::Conn& client, boost::beast::flat_buffer& buf, RequestParser& parser, bool known,
                  Duration timeout);

// Where an authorized request goes: NotProxy for an origin-form target or a
// malformed one.
struct Route {
  enum class Kind { Tunnel, Forward, NotProxy };
  Kind kind = Kind::NotProxy;
  std::string tunnel;  // Tunnel: "host:port" to reach, 443 when the request names no port
  Url target;          // Forward: the absolute-form target
};
Route route(const RequestParser::value_type& req);

// Host and port of a CONNECT target; 443 when no port is given. None when
// the target is no host[:port] (or [IPv6][:port]).
std::optional<std::pair<std::string, std::string>> connectTarget(std::string_view target);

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
