// Plain HTTP requests in absolute form, forwarded.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/sync.h"
#include "testproxy.h"
#include "uploadlimit/proxy_internal.h"

namespace velmora::uploadlimit {
namespace {

using namespace testnet;
namespace http = boost::beast::http;

struct Seen {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> fields;
  bool has(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (equalFold(n, name)) return true;
    return false;
  }
  std::string get(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (equalFold(n, name)) return v;
    return "";
  }
};

// An HTTP server that records each request and answers with `respond`.
class Origin {
 public:
  using Respond = std::function<void(Native fd, const Seen&)>;
  explicit Origin(Respond respond) : respond_(std::move(respond)), server_([this](Native fd) { serve(fd); }) {}
  int port() const { return server_.port(); }
  int connections() const { return server_.accepted(); }
  int64_t bytes() const { return bytes_.load(); }
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  class Counting : public net::Conn {
   public:
    Counting(Native fd, std::atomic<int64_t>& n) : c_(std::make_unique<RawConn>(fd)), n_(n) {}
    Result<size_t> read(char* b, size_t n) override {
      auto r = c_->read(b, n);
      if (r) n_ += static_cast<int64_t>(*r);
      return r;
    }
    Error write(std::string_view d, size_t& w) override { return c_->write(d, w); }
    Error closeWrite() override { return c_->closeWrite(); }
    void wake() override { c_->wake(); }
    void setDeadline(std::optional<SteadyTime> t) override { c_->setDeadline(t); }
    bool readable() override { return c_->readable(); }

   private:
    std::unique_ptr<net::Conn> c_;
    std::atomic<int64_t>& n_;
  };

  void serve(Native fd) {
    Counting c(fd, bytes_);
    ConnStream s(c);
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::beast::error_code ec;
      http::read(s, buf, req, ec);
      if (ec) return;
      Seen seen{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      for (const auto& f : req) seen.fields.emplace_back(f.name_string(), f.value());
      {
        std::lock_guard l(mu_);
        seen_.push_back(seen);
      }
      respond_(fd, seen);
    }
  }

  Respond respond_;
  std::atomic<int64_t> bytes_{0};
  std::mutex mu_;
  std::vector<Seen> seen_;
  Server server_;
};

void answerOk(Native fd, const Seen&) {
  sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Resp: 1\r\nKeep-Alive: timeout=5\r\n\r\nok");
}

TEST(ProxyForward, SendsTheRequestOnWithoutHopByHopHeaders) {
  Origin origin(answerOk);
  auto p = start(std::make_shared<Bucket>(1 << 30), direct());
  std::string host = "127.0.0.1:" + std::to_string(origin.port());
  Sock client = connectTo(proxyPort(*p));
  Native fd = client.get();
  std::string head = "PUT http://" + host + "/bucket/key?x=1 HTTP/1.1\r\nHost: " + host +
                     "\r\nProxy-Authorization: " + auth(*p) +
                     "\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\nX-Hop: drop me\r\n"
                     "Keep-Alive: timeout=5\r\nTE: trailers\r\nX-Amz-Date: 20250101T000000Z\r\n";
  ASSERT_TRUE(sendAll(fd, head + "Content-Length: 11\r\n\r\nhello world"));
  Response r = readResponse(fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_NE(r.head.find("X-Resp: 1\r\n"), std::string::npos) << r.head;
  EXPECT_EQ(r.head.find("Keep-Alive"), std::string::npos) << r.head;

  // The same client connection again, with a chunked body: the origin
  // connection is reused.
  ASSERT_TRUE(sendAll(fd, head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"));
  r = readResponse(fd);
  EXPECT_EQ(r.status, 200);
  client.reset();

  auto seen = origin.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(origin.connections(), 1);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/bucket/key?x=1");
  EXPECT_EQ(seen[0].body, "hello world");
  EXPECT_EQ(seen[1].body, "abcdef");
  for (const auto& s : seen) {
    EXPECT_EQ(s.get("Host"), host);
    EXPECT_EQ(s.get("X-Amz-Date"), "20250101T000000Z");
    for (const char* gone : {"Proxy-Authorization", "Proxy-Connection", "X-Hop", "Keep-Alive", "TE", "Accept-Encoding"})
      EXPECT_FALSE(s.has(gone)) << gone;
  }
  EXPECT_EQ(p->Sent(), origin.bytes());  // everything towards the origin is counted
}

TEST(ProxyForward, ReplacesKeptConnectionsTheOriginClosed) {
  // Promises to keep the connection, then hangs up.
  Origin origin([](Native fd, const Seen&) {
    answerOk(fd, {});
    lab::sock::shutdownBoth(fd);
  });
  auto p = start(std::make_shared<Bucket>(0), direct());
  std::string host = "127.0.0.1:" + std::to_string(origin.port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto r = ask(*p, "GET http://" + host + "/k HTTP/1.1\r\nHost: " + host + "\r\nProxy-Authorization: " + auth(*p) +
                         "\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    ASSERT_TRUE(eventually([&] { return origin.connections() == i + 1; }));
  }
}

TEST(ProxyForward, StreamsTheAnswerAsItArrives) {
  Signal firstSeen;
  Origin origin([&](Native fd, const Seen&) {
    sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    firstSeen.waitFor(Context(), std::chrono::seconds(5));  // the rest only once the client had the start
    sendAll(fd, "6\r\nsecond\r\n0\r\n\r\n");
  });
  auto p = start(std::make_shared<Bucket>(0), direct());
  Sock client = connectTo(proxyPort(*p));
  Native fd = client.get();
  std::string host = "127.0.0.1:" + std::to_string(origin.port());
  ASSERT_TRUE(sendAll(fd, "GET http://" + host + "/big HTTP/1.1\r\nHost: " + host +
                              "\r\nProxy-Authorization: " + auth(*p) + "\r\n\r\n"));
  std::string head = readUntil(fd, "\r\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  // Chunk boundaries may change on the way; the bytes may not wait.
  EXPECT_TRUE(readUntil(fd, "first", std::chrono::milliseconds(2000)).ends_with("first"));
  firstSeen.fire();
  std::string rest = readUntil(fd, "0\r\n\r\n");
  EXPECT_NE(rest.find("second"), std::string::npos) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n0\r\n\r\n")) << rest;
}

TEST(ProxyForward, ChainsThroughAnUpstreamProxyInAbsoluteForm) {
  Origin upstream([](Native fd, const Seen&) { sendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n"); });
  auto p = start(std::make_shared<Bucket>(0), via("http://corp:secret@127.0.0.1:" + std::to_string(upstream.port())));
  auto r = ask(*p,
               "DELETE http://storage.invalid:9000/b/k HTTP/1.1\r\nHost: storage.invalid:9000\r\n"
               "Proxy-Authorization: " +
                   auth(*p) + "\r\n\r\n");
  EXPECT_EQ(r.status, 204);
  auto seen = upstream.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://storage.invalid:9000/b/k");
  EXPECT_EQ(seen[0].get("Proxy-Authorization"), "Basic " + base64("corp:secret"));
}

TEST(ProxyForward, FailuresAnswer502) {
  std::string dead = std::to_string(deadPort());
  Origin hangsUp([](Native fd, const Seen&) { lab::sock::shutdownBoth(fd); });
  std::string quitter = std::to_string(hangsUp.port());
  struct Case {
    const char* name;
    std::string url;
    std::string body;  // a prefix of the answer's text
  };
  const Case cases[] = {
      {"origin refuses", "http://127.0.0.1:" + dead + "/x",
       "velmora: conectando con 127.0.0.1:" + dead + ": connection refused\n"},
      {"origin hangs up", "http://127.0.0.1:" + quitter + "/x", "velmora: "},
      {"not http", "https://127.0.0.1:" + dead + "/x", "velmora: esquema no soportado \"https\"\n"},
  };
  auto p = start(std::make_shared<Bucket>(0), direct());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ask(*p, "GET " + c.url + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + auth(*p) + "\r\n\r\n");
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
  }
}

TEST(ProxyForward, AnUnreadableUpstreamSettingKeepsItsPasswordOutOfThe502) {
  // The space makes the setting unparsable, so its text ends up in the error.
  auto p = start(std::make_shared<Bucket>(0), settingsUpstream({.httpProxy = "http://corp:s3cr%t@proxy lan:3128"}));
  auto r = ask(*p, "GET http://storage.invalid/b HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + auth(*p) + "\r\n\r\n");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(
      r.body.starts_with("velmora: proxy del host: dirección de proxy inválida \"http://corp:xxxxx@proxy lan:3128\""))
      << r.body;
  EXPECT_EQ(r.body.find("s3cr"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace velmora::uploadlimit
