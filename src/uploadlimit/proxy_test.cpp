#include "uploadlimit/proxy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <filesystem>

#include "base/files.h"
#include "testnet.h"

namespace velmora::uploadlimit {
namespace {

using namespace testnet;
namespace fs = std::filesystem;

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

int proxyPort(const Proxy& p) { return std::stoi(p.URL().substr(p.URL().rfind(':') + 1)); }
std::string token(const Proxy& p) {
  std::string u = p.URL();
  size_t b = u.find("velmora:") + 8;
  return u.substr(b, u.find('@') - b);
}
std::string auth(const Proxy& p) { return "Basic " + base64("velmora:" + token(p)); }

// Records every dial and sends it to a local port instead.
struct DialLog {
  std::mutex mu;
  std::vector<std::string> targets;
  std::vector<std::string> all() {
    std::lock_guard l(mu);
    return targets;
  }
};
Dialer redirect(int port, std::shared_ptr<DialLog> log) {
  return [port, log](const Context& ctx, const std::string& host, const std::string& p) {
    {
      std::lock_guard l(log->mu);
      log->targets.push_back(joinHostPort(host, p));
    }
    return net::dialTCP(ctx, "127.0.0.1", std::to_string(port), 5s);
  };
}

Upstream direct() {
  return [](const Url&) -> Result<std::optional<Url>> { return std::optional<Url>(); };
}
Upstream via(std::string proxy) {
  return [proxy](const Url&) -> Result<std::optional<Url>> { return std::optional<Url>(*parseURL(proxy)); };
}

std::unique_ptr<Proxy> start(std::shared_ptr<Bucket> bucket, Upstream up, ProxyOptions opts = {}) {
  auto p = StartProxy(std::move(bucket), std::move(up), std::move(opts));
  if (!p) ADD_FAILURE() << p.error().text();
  return p ? std::move(*p) : nullptr;
}

// Sends CONNECT (and `behind`, in the same write) and reads the answer's head.
struct Tunnel {
  int fd = -1;
  Response answer;
  ~Tunnel() {
    if (fd >= 0) ::close(fd);
  }
};
std::unique_ptr<Tunnel> connectThrough(const Proxy& p, const std::string& target, const std::string& behind = "") {
  auto t = std::make_unique<Tunnel>();
  t->fd = connectTo(proxyPort(p));
  sendAll(t->fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: " + auth(p) +
                     "\r\n\r\n" + behind);
  t->answer = readResponse(t->fd);
  return t;
}

Response ask(const Proxy& p, const std::string& request) {
  int fd = connectTo(proxyPort(p));
  sendAll(fd, request);
  Response r = readResponse(fd);
  ::close(fd);
  return r;
}

TEST(Proxy, URLCarriesAFreshTokenAndLoopbackAddress) {
  auto a = start(std::make_shared<Bucket>(0), direct());
  auto b = start(std::make_shared<Bucket>(0), direct());
  EXPECT_TRUE(a->URL().starts_with("http://velmora:"));
  EXPECT_NE(a->URL().find("@127.0.0.1:"), std::string::npos);
  EXPECT_EQ(token(*a).size(), 64u);
  EXPECT_EQ(token(*a).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token(*a), token(*b));
}

TEST(Proxy, RefusesRequestsWithoutTheToken) {
  auto p = start(std::make_shared<Bucket>(0), direct());
  std::string good = auth(*p);
  std::string shortToken = "Basic " + base64("velmora:" + token(*p).substr(1));
  struct Case {
    const char* name;
    std::string header;  // empty: none
  };
  const Case cases[] = {
      {"missing", ""},
      {"one character short", shortToken},
      {"other user", "Basic " + base64("restic:" + token(*p))},
      {"other scheme", "Bearer " + token(*p)},
      {"lower-case scheme", "basic " + good.substr(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string req : {"CONNECT example.invalid:443 HTTP/1.1\r\nHost: example.invalid:443\r\n",
                            "GET http://example.invalid/ HTTP/1.1\r\nHost: example.invalid\r\n"}) {
      if (!c.header.empty()) req += "Proxy-Authorization: " + c.header + "\r\n";
      auto r = ask(*p, req + "\r\n");
      EXPECT_EQ(r.status, 407);
      EXPECT_NE(r.head.find("Proxy-Authenticate: Basic realm=\"velmora\"\r\n"), std::string::npos) << r.head;
      EXPECT_EQ(r.body, "velmora: falta el token del proxy\n");
    }
  }
}

TEST(Proxy, OriginFormRequestsAreNotProxyRequests) {
  auto p = start(std::make_shared<Bucket>(0), direct());
  for (const char* target : {"/bucket/key", "*", "example.invalid/x"}) {
    SCOPED_TRACE(target);
    auto r = ask(*p, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + auth(*p) + "\r\n\r\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "velmora: se esperaba un pedido de proxy\n");
  }
}

TEST(Proxy, ConnectTargetsGetPort443WhenTheyHaveNone) {
  Server target(echo);
  struct Case {
    const char* requested;
    const char* dialed;
  };
  const Case cases[] = {
      {"example.invalid", "example.invalid:443"},
      {"example.invalid:9000", "example.invalid:9000"},
      {"[2001:db8::7]", "[2001:db8::7]:443"},
      {"[2001:db8::7]:8443", "[2001:db8::7]:8443"},
      {"10.1.2.3", "10.1.2.3:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto log = std::make_shared<DialLog>();
    auto p = start(std::make_shared<Bucket>(0), direct(), {.dial = redirect(target.port(), log)});
    auto t = connectThrough(*p, c.requested);
    EXPECT_EQ(t->answer.head, "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(log->all(), std::vector<std::string>{c.dialed});
  }
}

TEST(Proxy, TunnelCarriesBytesBothWaysAndCountsOnlyUploads) {
  Server target(echo);
  auto p = start(std::make_shared<Bucket>(0), direct(), {.dial = redirect(target.port(), std::make_shared<DialLog>())});
  // "early" travels in the same packet as the CONNECT request.
  auto t = connectThrough(*p, "storage.invalid:443", "early");
  ASSERT_EQ(t->answer.status, 200);
  EXPECT_EQ(readN(t->fd, 5), "early");
  std::string block(100000, 'x');
  ASSERT_TRUE(sendAll(t->fd, block));
  EXPECT_EQ(readN(t->fd, block.size()).size(), block.size());
  EXPECT_EQ(p->Sent(), 100005);  // the echo coming back is not counted
  ::shutdown(t->fd, SHUT_WR);
  EXPECT_TRUE(endsWithin(t->fd, 5000ms));
}

// A loopback port that nothing listens on.
int deadPort() {
  int port = 0;
  auto fd = net::listenLoopback(port);
  return port;
}

TEST(Proxy, DialFailuresAnswer502) {
  std::string dead = std::to_string(deadPort());
  struct Case {
    const char* name;
    Upstream upstream;
    std::string body;
  };
  const Case cases[] = {
      {"target refuses", direct(), "velmora: conectando con 127.0.0.1:" + dead + ": connection refused\n"},
      {"upstream proxy refuses", via("http://127.0.0.1:" + dead),
       "velmora: proxy del host: conectando con 127.0.0.1:" + dead + ": connection refused\n"},
      {"socks upstream", via("socks5://127.0.0.1:1080"), "velmora: no se puede encadenar por un proxy \"socks5\"\n"},
      {"upstream lookup fails",
       [](const Url&) -> Result<std::optional<Url>> { return fail(Error("NO_PROXY ilegible")); },
       "velmora: proxy del host: NO_PROXY ilegible\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start(std::make_shared<Bucket>(0), c.upstream);
    auto t = connectThrough(*p, "127.0.0.1:" + dead);
    EXPECT_EQ(t->answer.status, 502);
    EXPECT_EQ(t->answer.body, c.body);
  }
}

}  // namespace
}  // namespace velmora::uploadlimit
