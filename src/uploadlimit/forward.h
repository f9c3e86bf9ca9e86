// Forwarding of plain HTTP proxy requests (absolute form): the request goes on
// unchanged but for its hop-by-hop headers, through a paced connection, and
// the answer streams back as it arrives. Connections to the same place are
// kept for reuse (at most 16 idle ones, each for at most the idle time).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "uploadlimit/net.h"
#include "uploadlimit/url.h"

namespace velmora::uploadlimit {

class Proxy;

class Forwarder {
 public:
  using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  explicit Forwarder(Proxy& p);
  ~Forwarder();

  // Forwards the request whose header `parser` has read from `client` (with
  // `buf` holding what was read behind it) to `target`. False when the
  // client connection must end.
  bool serve(net::Conn& client, boost::beast::flat_buffer& buf, RequestParser& parser, const Url& target);

  // Closes the kept connections; later ones are not kept.
  void closeIdle();

 private:
  struct Upstream;
  using UpstreamPtr = std::unique_ptr<Upstream>;

  Result<UpstreamPtr> take(const std::string& key);
  Result<UpstreamPtr> open(const Url& target, const std::optional<Url>& proxy);
  void keep(const std::string& key, UpstreamPtr up);

  Proxy& p_;
  std::mutex mu_;
  // Guarded by mu_:
  bool closed_ = false;
  std::map<std::string, std::deque<UpstreamPtr>> idle_;
};

}  // namespace velmora::uploadlimit
