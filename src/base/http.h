// HTTP/1.1 client on Boost.Beast and OpenSSL: one whole-exchange time limit,
// abort as soon as the caller's context ends, connections kept and reused per
// client, proxies from HTTPS_PROXY/HTTP_PROXY/NO_PROXY (CONNECT through http
// and https proxies, with their credentials), server certificates verified
// with the host name against the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR replace it, as for other system programs), TLS 1.2 or later.
//
// At most once: a request is never sent again by the client. A kept
// connection that the server closed while it waited is noticed before the
// request is written, and a new one is opened; once writing has begun, any
// failure is the caller's to handle.
//
// Thread safety: a Client may be used by many threads at once; each exchange
// takes a kept connection or opens a new one, and runs on the caller's
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace velmora::http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent as given; nothing else is added but Content-Length
  std::optional<std::string> body;
  // Bytes of the answer kept for a 2xx status and for any other status; the
  // rest is not read (the connection is then dropped).
  size_t maxBody = 8 << 20;
  size_t maxErrorBody = 64 << 10;
  // When set, the body of a 2xx answer goes here in pieces as it arrives
  // (still bounded by maxBody) instead of into Response::body, so a large
  // download is never held whole. An error it returns ends the exchange.
  std::function<Error(std::string_view)> sink;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final answer, names as received
  std::string body;
  bool truncated = false;  // the body was longer than the limit
  // The first value of the header, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A transport failure that ended because the time limit ran out.
extern const Error ErrTimeout;

struct Options {
  Duration timeout = std::chrono::seconds(30);  // the whole exchange; 0 for none
  bool followRedirects = true;                  // at most 10, never from https to http
  // Environment lookup for proxies and certificate locations; the process
  // environment when empty.
  std::function<std::string(const std::string&)> getenv;
  // Kept connections unused for this long are closed instead of reused.
  Duration idleTimeout = std::chrono::seconds(90);
  // The clock that ages kept connections; the system's when empty.
  std::function<Time()> now;
};

class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange (with the redirects it leads to). Transport failures
  // (connection, TLS, time limit, the context's end) are errors
  // "<METHOD> <url>: <reason>"; the context's end wraps ctx.err() and its
  // cause, the time limit ErrTimeout. Any status is a Response.
  [[nodiscard]] Result<Response> send(const Context& ctx, const Request& req) const;

  Duration timeout() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The proxy for a URL under these environment values ("" for none): HTTPS_PROXY
// (or https_proxy) for https, HTTP_PROXY (or http_proxy) for http; none for
// hosts listed in NO_PROXY (or no_proxy) and for loopback hosts.
std::string proxyFor(std::string_view url, const std::function<std::string(const std::string&)>& getenv);

// "%XX"-escapes everything but unreserved characters, so the text stays one
// path segment.
std::string escapePathSegment(std::string_view s);

}  // namespace velmora::http
