#include "uploadlimit/proxy.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "base/files.h"
#include "testproxy.h"

namespace velmora::uploadlimit {
namespace {

using namespace testnet;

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
    auto r =
        ask(*p, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + auth(*p) + "\r\n\r\n");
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
  EXPECT_EQ(readN(t->fd.get(), 5), "early");
  std::string block(100000, 'x');
  ASSERT_TRUE(sendAll(t->fd.get(), block));
  EXPECT_EQ(readN(t->fd.get(), block.size()).size(), block.size());
  EXPECT_EQ(p->Sent(), 100005);  // the echo coming back is not counted
  ::shutdown(t->fd.get(), SHUT_WR);
  EXPECT_TRUE(endsWithin(t->fd.get(), 5000ms));
}

TEST(Proxy, SlowRequestHeadersEndTheConnection) {
  auto p = start(std::make_shared<Bucket>(0), direct(), {.headerTimeout = 100ms});
  int fd = connectTo(proxyPort(*p));
  sendAll(fd, "CONNECT example.invalid:443 HTTP/1.1\r\n");  // and then nothing
  EXPECT_TRUE(endsWithin(fd, 3000ms));
  ::close(fd);
}

TEST(Proxy, MeterChecksTheUpstreamOfAnHttpsStorage) {
  auto https = parseURL("https://s3.example.com");
  auto m = StartMeter(*https, via("socks5://127.0.0.1:1080"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "no se puede encadenar por un proxy \"socks5\"");
  EXPECT_TRUE(StartMeter(*parseURL("http://s3.example.com"), via("socks5://127.0.0.1:1080")));
  EXPECT_TRUE(StartMeter(std::nullopt, via("socks5://127.0.0.1:1080")));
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
