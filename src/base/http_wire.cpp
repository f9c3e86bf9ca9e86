/*
 * Builds the bytes of an HTTP/1.1 request, parses the answer with Beast, and derives the follow-up
 * request from a redirect. The functions share no state: a caller writes what requestBytes
 * returns, hands the same connection to readAnswer, and for a redirect passes the Location value
 * to redirected, whose result can go through the same steps again. Input that would break the
 * framing is refused before any bytes are returned.
 */
#include "base/http_wire.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/connstream.h"
#include "base/format.h"
#include "base/strings.h"

namespace velmora::http {

namespace {

namespace bhttp = boost::beast::http;

constexpr size_t kHeaderLimit = 256 << 10;
constexpr size_t kReadChunk = 16384;

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

// A line break in a value would start a new header line. The explicit length of 3 keeps the NUL in
// the set, where a plain literal would end at it.
bool isFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A space would end the target early in the request line and a line break would end the line
// itself. Bytes from 0x80 up pass.
bool isTarget(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// Why an answer could not be read: the connection's own failure, its end,
// or what Beast found wrong with the bytes.
Error readFailure(const net::ConnStream& s, const boost::beast::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == boost::asio::error::eof)
    return Error("el servidor cortó la conexión sin terminar la respuesta");
  // A timeout or reset is the connection's own failure, so the stream words it; other codes are
  // reported as a malformed answer.
  if (ec == boost::beast::error::timeout || ec == boost::asio::error::connection_reset) return s.error(ec);
  return errorf("respuesta HTTP inválida: %s", ec.message());
}

bool sameOrigin(const net::Url& a, const net::Url& b) {
  return a.scheme == b.scheme && equalFold(a.host, b.host) && a.portOrDefault() == b.portOrDefault();
}

bool hasScheme(std::string_view ref) {
  size_t colon = ref.find(':');
  if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
  // A slash before the colon fails this test, so "a/b:c" counts as a relative path and not as a
  // scheme.
  return std::all_of(ref.begin(), ref.begin() + static_cast<long>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// A Location value made absolute against the URL it answered.
std::string resolve(const net::Url& base, std::string_view ref) {
  ref = trim(ref.substr(0, ref.find('#')));
  if (hasScheme(ref)) return std::string(ref);
  // This has to be tested before the single slash below, which would take the host for a path.
  if (ref.starts_with("//")) return base.scheme + ":" + std::string(ref);
  std::string origin = base.scheme + "://" + authority(base);
  std::string path = base.target.empty() ? "/" : base.target.substr(0, base.target.find('?'));
  if (ref.starts_with('/')) return origin + std::string(ref);
  if (ref.empty()) return origin + (base.target.empty() ? "/" : base.target);
  if (ref.starts_with('?')) return origin + path + std::string(ref);
  // The last segment of the base path is replaced. Against /a/b?q=1, "c" gives /a/c, "?p=2" gives
  // /a/b?p=2, and an empty reference gives /a/b?q=1 again.
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(ref);
}

}  // namespace

std::string authority(const net::Url& u) {
  // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
  // the port's: ::1 with port 8443 becomes [::1]:8443.
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return u.port.empty() ? host : host + ":" + u.port;
}

Result<std::string> requestBytes(const Request& req, const Route& r) {
  if (!isToken(req.method)) return fail(errorf("método inválido %q", req.method));
  std::string target = r.url.target.empty() ? "/" : r.url.target;
  if (!isTarget(target)) return fail(errorf("url inválida %q: caracteres no permitidos", net::redactURL(req.url)));
  bool absolute = r.proxy && r.url.scheme == "http";  // a plain request to a proxy names the whole URL
  if (absolute) target = r.url.scheme + "://" + r.authority + target;

  std::string head = req.method + " " + target + " HTTP/1.1\r\n";
  bool hostGiven =
      std::any_of(req.headers.begin(), req.headers.end(), [](const Header& h) { return equalFold(h.first, "Host"); });
  if (!hostGiven) head += "Host: " + r.authority + "\r\n";
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name) || !isFieldValue(value)) return fail(errorf("cabecera inválida %q", name));
    // The length is computed from the actual body below; a second, different one would leave the
    // server unsure where the request ends. The check above comes first, so a malformed value is
    // refused even in a header that is dropped.
    if (equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) continue;
    head += name + ": " + value + "\r\n";
  }
  // Proxy credentials go only into a request that the proxy itself reads; for https they would
  // travel on to the target server.
  if (absolute && r.proxy->hasUser)
    head += "Proxy-Authorization: Basic " + base64(r.proxy->user + ":" + r.proxy->password) + "\r\n";
  if (req.body || (req.method != "GET" && req.method != "HEAD"))
    head += format("Content-Length: %d\r\n", req.body ? req.body->size() : 0);
  head += "\r\n";
  if (req.body) head += *req.body;
  return head;
}

Result<Answer> readAnswer(net::Conn& conn, const Request& req) {
  net::ConnStream stream(conn);
  // The buffer outlives the loop because a read may already have taken in bytes of the next answer
  // after an interim one.
  boost::beast::flat_buffer buf;
  boost::beast::error_code ec;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> p;
  for (;;) {
    // A parser handles a single message, so each interim answer needs a fresh one, which then
    // needs its limits set again.
    p.emplace();
    p->header_limit(kHeaderLimit);
    // Beast's own body limit would turn a long body into an error; without it the loop below can
    // cut the body and still return the answer.
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may state a length but carries no body, and without this the parser would
    // wait for one.
    if (req.method == "HEAD") p->skip(true);
    bhttp::read_header(stream, buf, *p, ec);
    if (ec) return fail(readFailure(stream, ec));
    int status = p->get().result_int();
    if (status < 100 || status >= 200) break;
    if (status == 101) return fail(Error("el servidor cambió de protocolo sin que se le pidiera"));
  }

  Answer a;
  Response& r = a.response;
  r.status = p->get().result_int();
  for (const auto& f : p->get()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  const bool success = r.status >= 200 && r.status <= 299;
  // Redirects count as errors here, so their bodies fall under maxErrorBody and do not reach the
  // sink.
  size_t limit = success ? req.maxBody : req.maxErrorBody;
  const bool toSink = success && req.sink;
  size_t got = 0;
  char chunk[kReadChunk];
  while (!p->is_done()) {
    p->get().body().data = chunk;
    p->get().body().size = sizeof chunk;
    bhttp::read(stream, buf, *p, ec);
    // need_buffer only says that the chunk is full, so reading goes on with the next round.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return fail(readFailure(stream, ec));
    // Beast leaves the unused part of the chunk in size. With a limit of 20000 and a body of
    // 50000, the first round takes 16384 bytes and the second 3616 of its 16384, which ends the
    // read as truncated. got never exceeds limit, so the subtraction below cannot wrap.
    size_t n = sizeof chunk - p->get().body().size;
    size_t take = std::min(n, limit - got);
    if (toSink) {
      if (Error e = req.sink(std::string_view(chunk, take))) return fail(e);
    } else {
      r.body.append(chunk, take);
    }
    got += take;
    if (take < n) {
      r.truncated = true;  // the rest is not read: the connection goes
      return a;
    }
  }
  // Bytes left in the buffer belong to no request, and the next answer on this connection would be
  // misread without them.
  a.reusable = p->keep_alive() && buf.size() == 0;
  return a;
}

Result<Request> redirected(const Request& from, int status, const std::string& location) {
  auto base = net::parseURL(from.url);
  if (!base) return fail(base.error());
  std::string target = resolve(*base, location);
  auto to = net::parseURL(target);
  if (!to) return fail(errorf("redirección inválida: %w", to.error()));
  if (to->scheme != "http" && to->scheme != "https")
    return fail(errorf("redirección a un esquema no soportado %q", to->scheme));
  if (base->scheme == "https" && to->scheme == "http")
    return fail(errorf("redirección de https a http rechazada: %q", net::redactURL(target)));

  // The copy carries over whatever is not changed below, including the body limits and the sink.
  Request next = from;
  next.url = target;
  // A PUT answered with 303 becomes a GET, but with 302 it stays a PUT and keeps its body. HEAD
  // stays HEAD in every case.
  bool toGet = (status == 303 && from.method != "HEAD") || ((status == 301 || status == 302) && from.method == "POST");
  auto drop = [&](auto pred) { std::erase_if(next.headers, [&](const Header& h) { return pred(h.first); }); };
  if (toGet) {
    next.method = "GET";
    next.body.reset();
    drop([](const std::string& n) { return equalFold(n, "Content-Type"); });
  }
  if (!sameOrigin(*base, *to))
    drop([](const std::string& n) {
      return equalFold(n, "Authorization") || equalFold(n, "Cookie") || equalFold(n, "Proxy-Authorization");
    });
  return next;
}

}  // namespace velmora::http
