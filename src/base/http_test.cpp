#include "base/http.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "tests/lab/certs.h"
#include "tests/lab/httpsserver.h"
#include "tests/support/tempdir.h"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using lab::Reply;
using lab::ServerRequest;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("velmora-http");
    auto certs = lab::makeCerts(dir_->path(), {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(certs) << certs.error().text();
    certs_ = *certs;
  }
  static void TearDownTestSuite() { delete dir_; }

  // A client that trusts the throw-away CA and sees no proxy settings.
  static Options trusting(Duration timeout = 5s) {
    Options o;
    o.timeout = timeout;
    o.getenv = [](const std::string& name) { return name == "SSL_CERT_FILE" ? certs_.caCert : std::string(); };
    return o;
  }

  void serve(lab::Handler h) { server_ = std::make_unique<lab::HttpsServer>(certs_, std::move(h)); }
  std::string url(const std::string& path) { return server_->url() + path; }

  static testing::TempDir* dir_;
  static lab::CertFiles certs_;
  std::unique_ptr<lab::HttpsServer> server_;
};
testing::TempDir* HttpClientTest::dir_;
lab::CertFiles HttpClientTest::certs_;

TEST_F(HttpClientTest, SendsExactlyTheGivenRequestAndReadsTheAnswer) {
  std::vector<ServerRequest> seen;
  std::mutex mu;
  serve([&](const ServerRequest& r) {
    std::lock_guard l(mu);
    seen.push_back(r);
    return Reply{201, {{"X-Answer", "yes"}}, "hola"};
  });
  Client c(trusting());
  auto resp = c.send({}, {"POST", url("/a/b"), {{"Content-Type", "application/json"}}, std::string("{\"k\":1}")});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "hola");
  EXPECT_EQ(resp->header("x-answer"), "yes");
  EXPECT_FALSE(resp->truncated);

  auto empty = c.send({}, {"POST", url("/empty")});
  ASSERT_TRUE(empty) << empty.error().text();
  auto get = c.send({}, {"GET", url("/g"), {{"Authorization", "Bearer t"}}});
  ASSERT_TRUE(get) << get.error().text();

  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/a/b");
  EXPECT_EQ(seen[0].body, "{\"k\":1}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].header("Expect"));
  // Without a body there is no content type at all (not curl's form default).
  EXPECT_FALSE(seen[1].header("Content-Type"));
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer t");
  EXPECT_FALSE(seen[2].header("Content-Type"));
  // One connection served all three exchanges.
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(HttpClientTest, ConcurrentExchangesEachGetTheirOwnAnswer) {
  serve([](const ServerRequest& r) {
    Reply rep{200, {}, r.path};
    rep.delay = 50ms;
    return rep;
  });
  Client c(trusting());
  std::vector<std::thread> threads;
  std::vector<std::string> got(6);
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = c.send({}, {"GET", url("/n" + std::to_string(i))});
      got[i] = r ? r->body : r.error().text();
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "/n" + std::to_string(i));
}

TEST_F(HttpClientTest, BodiesAreCutAtTheirLimits) {
  std::string big(5 << 20, 'x');
  serve([&](const ServerRequest& r) { return Reply{r.path == "/ok" ? 200 : 500, {}, big}; });
  Client c(trusting());
  struct Case {
    const char* path;
    size_t maxBody, maxErrorBody, want;
  } cases[] = {
      {"/ok", 1 << 20, 16, 1 << 20},
      {"/ok", 8 << 20, 16, 5 << 20},
      {"/err", 8 << 20, 1024, 1024},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.path) + " " + std::to_string(tc.want));
    Request req{"GET", url(tc.path)};
    req.maxBody = tc.maxBody;
    req.maxErrorBody = tc.maxErrorBody;
    auto resp = c.send({}, req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body.size(), tc.want);
    EXPECT_EQ(resp->truncated, tc.want < big.size());
  }
}

TEST_F(HttpClientTest, TransportFailuresNameTheRequest) {
  serve([](const ServerRequest& r) {
    Reply rep;
    if (r.path == "/hang") rep.action = Reply::Action::Hang;
    if (r.path == "/reset") rep.action = Reply::Action::Reset;
    return rep;
  });
  Client c(trusting(300ms));

  auto start = std::chrono::steady_clock::now();
  auto hang = c.send({}, {"POST", url("/hang")});
  ASSERT_FALSE(hang);
  EXPECT_TRUE(Is(hang.error(), ErrTimeout));
  EXPECT_EQ(hang.error().text(), "POST " + url("/hang") + ": se agotó el tiempo de espera (300ms)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  auto reset = c.send({}, {"GET", url("/reset")});
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().text().starts_with("GET " + url("/reset") + ": ")) << reset.error().text();

  // Nothing listens on the port once the server is gone.
  std::string gone = url("/x");
  server_.reset();
  auto refused = c.send({}, {"GET", gone});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("GET " + gone + ": ")) << refused.error().text();
}

TEST_F(HttpClientTest, CancellationEndsTheExchangeAtOnceWithTheCause) {
  Signal arrived;
  serve([arrived](const ServerRequest&) {
    arrived.fire();
    return Reply{.action = Reply::Action::Hang};
  });
  Client c(trusting(30s));
  auto [ctx, cancel] = withCancel(Context::background());
  Error cause("detenido por la prueba");
  std::thread canceller([&, cancel = cancel] {
    arrived.waitFor(Context(), 10s);  // the request is in flight
    cancel(cause);
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = c.send(ctx, {"GET", url("/slow")});
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  EXPECT_TRUE(Is(resp.error(), cause));
  EXPECT_EQ(resp.error().text(), "GET " + url("/slow") + ": detenido por la prueba");

  // An ended context sends nothing.
  auto again = c.send(ctx, {"GET", url("/never")});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrCanceled));
}

TEST_F(HttpClientTest, CertificatesAreVerifiedAgainstTheConfiguredStore) {
  serve([](const ServerRequest&) { return Reply{200, {}, "ok"}; });
  Options systemOnly;
  systemOnly.getenv = [](const std::string&) { return std::string(); };
  auto refused = Client(systemOnly).send({}, {"GET", url("/")});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos) << refused.error().text();

  Options byDir;
  byDir.getenv = [](const std::string& name) { return name == "SSL_CERT_DIR" ? std::string("/nonexistent") : ""; };
  EXPECT_FALSE(Client(byDir).send({}, {"GET", url("/")}));

  auto ok = Client(trusting()).send({}, {"GET", url("/")});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "ok");
}

TEST_F(HttpClientTest, RedirectsAreFollowedButNeverToPlainHttp) {
  serve([this](const ServerRequest& r) {
    if (r.path == "/old") return Reply{302, {{"Location", url("/new")}}, ""};
    if (r.path == "/down") return Reply{302, {{"Location", "http://127.0.0.1:1/x"}}, ""};
    return Reply{200, {}, "nuevo"};
  });
  Client c(trusting());
  auto moved = c.send({}, {"GET", url("/old")});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->body, "nuevo");
  EXPECT_FALSE(c.send({}, {"GET", url("/down")}));
}

TEST(ProxyFor, FollowsTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    const char* want;
  } cases[] = {
      {"https uses HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://p:3128"}, {"HTTP_PROXY", "http://q:1"}},
       "https://api.example/x",
       "http://p:3128"},
      {"lower-case works", {{"https_proxy", "p:3128"}}, "https://api.example/x", "http://p:3128"},
      {"http uses HTTP_PROXY",
       {{"HTTPS_PROXY", "http://p:3128"}, {"HTTP_PROXY", "http://q:1"}},
       "http://api.example/x",
       "http://q:1"},
      {"nothing set", {}, "https://api.example/x", ""},
      {"loopback never", {{"HTTPS_PROXY", "http://p:3128"}}, "https://127.0.0.1:8443/x", ""},
      {"localhost never", {{"HTTPS_PROXY", "http://p:3128"}}, "https://localhost/x", ""},
      {"ipv6 loopback never", {{"HTTPS_PROXY", "http://p:3128"}}, "https://[::1]:8443/x", ""},
      {"no_proxy domain",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "other.org, example.com"}},
       "https://api.example.com/x",
       ""},
      {"no_proxy exact", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "https://example.com/x", ""},
      {"no_proxy is no suffix of a word",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "ample.com"}},
       "https://example.com/x",
       "http://p:1"},
      {"no_proxy dot", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}}, "https://example.com/x", "http://p:1"},
      {"no_proxy star", {{"HTTPS_PROXY", "p:1"}, {"no_proxy", "*"}}, "https://a.b/x", ""},
      {"no_proxy port",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "api.example:8443"}},
       "https://api.example/x",
       "http://p:1"},
      {"no_proxy port matches", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "api.example:443"}}, "https://api.example/x", ""},
      {"no_proxy cidr", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.2.3.4/x", ""},
      {"no_proxy cidr miss", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.2.3.4/x", "http://p:1"},
      {"no_proxy case", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "API.Example"}}, "https://api.example/x", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto getenv = [&](const std::string& k) {
      auto it = tc.env.find(k);
      return it == tc.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(proxyFor(tc.url, getenv), tc.want);
  }
}

TEST(EscapePathSegment, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(escapePathSegment("run-1_a.b~c"), "run-1_a.b~c");
  EXPECT_EQ(escapePathSegment("a/b c?d#e%f"), "a%2Fb%20c%3Fd%23e%25f");
  EXPECT_EQ(escapePathSegment("ñ"), "%C3%B1");
  EXPECT_EQ(escapePathSegment(""), "");
}

}  // namespace
}  // namespace velmora::http
