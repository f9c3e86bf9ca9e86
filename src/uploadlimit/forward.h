// Forwarding of plain HTTP proxy requests (absolute form): the request goes on
// unchanged but for its hop-by-hop headers, through a paced connection, and
// the answer streams back as it arrives. Connections to the same place are
// kept for reuse (at most 16 idle ones, each for at most the idle time).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/net.h"
#include "uploadlimit/upstream.h"

namespace velmora::net {
class ConnStream;
}

namespace velmora::uploadlimit {

class Proxy;
using net::ConnStream;

class Forwarder {
 public:
  using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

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

  // How far one try of a request came.
  struct Outcome {
    Error err;
    bool sentBody = false;  // the request's body was (partly) read from the client
    bool answered = false;  // something went back to the client
  };

  UpstreamPtr take(const std::string& key);
  Result<UpstreamPtr> open(const Url& target, const std::optional<Url>& proxy);
  void keep(const std::string& key, UpstreamPtr up);
  static void prepare(boost::beast::http::request<boost::beast::http::buffer_body>& req, bool chunked,
                      const Url& target, const std::optional<Url>& proxy);
  // Sends the request and reads the header of its final answer into rp.
  Outcome exchange(ConnStream& in, boost::beast::flat_buffer& buf, RequestParser& parser, Upstream& up, bool head,
                   std::optional<ResponseParser>& rp);
  // Streams the answer to the client; false when the client connection must
  // end. `reusable`: the upstream connection may be kept.
  bool relayAnswer(ConnStream& in, Upstream& up, ResponseParser& rp, bool head, bool clientKeepAlive, bool& reusable);

  Proxy& p_;
  std::mutex mu_;
  // Guarded by mu_:
  bool closed_ = false;
  std::map<std::string, std::deque<UpstreamPtr>> idle_;
};

}  // namespace velmora::uploadlimit
