// The HTTP client's own pieces (not for other modules): what a request looks
// like on the wire, how an answer is read, where a redirect leads.
#pragma once

#include <optional>
#include <string>

#include "base/http.h"
#include "base/net.h"
#include "base/url.h"

namespace velmora::http {

// Where a request goes and how.
struct Route {
  net::Url url;
  std::string authority;          // host[:port] as written, for the Host header
  std::optional<net::Url> proxy;  // none: directly
  std::string key;                // requests with equal keys share kept connections
};

// host[:port] of a URL, the port only when it was given.
std::string authority(const net::Url& u);

// The request's head and body. Refuses methods, header names and values and
// targets that would change the request's framing. Adds Host (unless given)
// and Content-Length (with a body, and for every method but GET and HEAD);
// the caller's Content-Length and Transfer-Encoding are left out.
Result<std::string> requestBytes(const Request& req, const Route& r);

struct Answer {
  Response response;
  bool reusable = false;  // read to its end on a connection that stays open
};

// Reads the final answer to `req` (interim 1xx answers are passed over),
// keeping at most the request's body limit.
Result<Answer> readAnswer(net::Conn& conn, const Request& req);

// The request a redirect to `location` asks for: 303 (and 301, 302 after a
// POST) turns into a GET without body; credentials stay with their origin;
// https never leads to http.
Result<Request> redirected(const Request& from, int status, const std::string& location);

}  // namespace velmora::http
