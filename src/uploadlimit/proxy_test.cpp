#include "uploadlimit/proxy.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "base/files.h"
#include "testproxy.h"
#include "tests/support/loglines.h"
#ifndef _WIN32
#include "tests/support/procstats.h"
#endif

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

TEST(Proxy, MalformedConnectTargetsAreRefusedWithoutDialing) {
  Server target(echo);
  auto log = std::make_shared<DialLog>();
  auto p = start(std::make_shared<Bucket>(0), direct(), {.dial = redirect(target.port(), log)});
  for (const char* requested :
       {":8][2001:db8::1]:9000", "a]b:443", "[2001:db8::1", "[2001:db8::1]x", "user@example.invalid:443",
        "example.invalid:99999", "example.invalid:https", "example.invalid/x:443"}) {
    SCOPED_TRACE(requested);
    auto t = connectThrough(*p, requested);
    EXPECT_EQ(t->answer.status, 400);
  }
  EXPECT_EQ(log->all(), std::vector<std::string>{});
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
  shutdownWrite(t->fd.get());
  EXPECT_TRUE(endsWithin(t->fd.get(), 5000ms));
}

TEST(Proxy, SlowRequestHeadersEndTheConnection) {
  // The first head has its own, shorter deadline: it is read before the token is known.
  auto p = start(std::make_shared<Bucket>(0), direct(), {.headerTimeout = 60s, .firstHeadTimeout = 100ms});
  Sock fd = connectTo(proxyPort(*p));
  sendAll(fd.get(), "CONNECT example.invalid:443 HTTP/1.1\r\n");  // and then nothing
  EXPECT_TRUE(endsWithin(fd.get(), 3000ms));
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

TEST(Proxy, AHeadWithoutTheTokenIsCutAt16KiB) {
  auto p = start(std::make_shared<Bucket>(0), direct(), {.firstHeadTimeout = 60s});
  Sock fd = connectTo(proxyPort(*p));
  sendAll(fd.get(), "CONNECT example.invalid:443 HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a'));  // unfinished
  auto r = readResponse(fd.get());
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(endsWithin(fd.get(), 3000ms));
}

// Connections that never show the token: the oldest make room for new ones,
// so their threads stay few, and restic still gets through.
TEST(Proxy, AFloodWithoutTheTokenStaysBounded) {
  constexpr int kPending = 8, kFlood = 100;
  auto p = start(std::make_shared<Bucket>(0), direct(), {.firstHeadTimeout = 60s, .maxPending = kPending});
  int before = threadCount();
  std::vector<Sock> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(connectTo(proxyPort(*p)));
    sendAll(flood.back().get(), "CONNECT example.invalid:443 HTTP/1.1\r\nX-Pad: " + std::string(4000, 'a'));
  }
  auto closed = [&] {
    return std::count_if(flood.begin(), flood.end(), [](const Sock& fd) { return readableWithin(fd.get(), 0ms); });
  };
  EXPECT_TRUE(eventually([&] { return closed() >= kFlood - kPending; })) << closed();
  EXPECT_TRUE(eventually([&] { return threadCount() <= before + kPending; })) << threadCount() - before;
  auto r = ask(*p, "GET /x HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + auth(*p) + "\r\n\r\n");
  EXPECT_EQ(r.status, 400);
}

TEST(Proxy, ConnectionsBeyondTheCapAreClosedAtOnce) {
  auto p = start(std::make_shared<Bucket>(0), direct(), {.firstHeadTimeout = 60s, .maxConnections = 3});
  std::vector<Sock> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connectTo(proxyPort(*p)));
    sendAll(held.back().get(), "CONNECT example.invalid:443 HTTP/1.1\r\n");
  }
  Sock extra = connectTo(proxyPort(*p));
  EXPECT_TRUE(endsWithin(extra.get(), 5000ms));
  held.clear();  // their threads end; room again
  EXPECT_TRUE(eventually([&] {
    return ask(*p, "GET /x HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + auth(*p) + "\r\n\r\n").status == 400;
  }));
}

#ifndef _WIN32  // Windows sockets are handles, with no per-process limit to run out of
TEST(Proxy, KeepsAcceptingAfterRunningOutOfDescriptors) {
  if (!testing::NoFreeDescriptors::kUsable) GTEST_SKIP() << "the sanitizers need free descriptors of their own";
  auto sink = std::make_shared<testing::LogCapture>();
  auto p = start(std::make_shared<Bucket>(0), direct(), {.log = Logger(sink)});
  Sock early = newSocket();  // made while descriptors remain
  {
    testing::NoFreeDescriptors full;
    ASSERT_TRUE(connectSocket(early, proxyPort(*p)));
    ASSERT_TRUE(sink->waitFor("el proxy local no puede aceptar conexiones: se reintenta"));
  }
  sendAll(early.get(), "GET /x HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + auth(*p) + "\r\n\r\n");
  EXPECT_EQ(readResponse(early.get()).status, 400);
}
#endif

// A thread that cannot be created costs its connection only: the proxy logs
// it and keeps serving.
TEST(Proxy, AThreadThatCannotStartEndsOnlyItsConnection) {
  Server target(echo);
  struct Case {
    const char* name;
    int failing;  // which thread start fails: 1 the connection's, 2 and 3 the tunnel's copies
  };
  for (const Case& c : {Case{"connection", 1}, Case{"upload copy", 2}, Case{"download copy", 3}}) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<testing::LogCapture>();
    auto starts = std::make_shared<std::atomic<int>>(0);
    ProxyOptions opts{.log = Logger(sink)};
    opts.spawn = [starts, failing = c.failing](std::function<void()> run) {
      if (++*starts == failing) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
      return std::thread(std::move(run));
    };
    auto p = start(std::make_shared<Bucket>(0), direct(), opts);
    auto t = connectThrough(*p, "127.0.0.1:" + std::to_string(target.port()));
    EXPECT_TRUE(endsWithin(t->fd.get(), 5000ms));
    EXPECT_TRUE(sink->waitFor("el proxy local no pudo crear un hilo: se cierra la conexión"));
    auto again = connectThrough(*p, "127.0.0.1:" + std::to_string(target.port()), "ping");
    EXPECT_EQ(again->answer.status, 200);
    EXPECT_EQ(readN(again->fd.get(), 4), "ping");
  }
}

}  // namespace
}  // namespace velmora::uploadlimit
