// Proxies: which one a request takes, and requests through real ones in the
// lab (CONNECT through http and https proxies, plain requests in absolute
// form).
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/httptest.h"
#include "base/strings.h"
#include "tests/lab/labproxy.h"

namespace velmora::http {
namespace {

using lab::Reply;
using lab::ServerRequest;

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
      {"no_proxy cidr without a length matches nothing",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/"}},
       "https://11.2.3.4/x",
       "http://p:1"},
      {"no_proxy case", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "API.Example"}}, "https://api.example/x", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A missing variable reads as an empty string. The lookup is case-sensitive, so the lower-case
    // rows pass only if proxyFor asks for those spellings as well.
    auto getenv = [&](const std::string& k) {
      auto it = tc.env.find(k);
      return it == tc.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(proxyFor(tc.url, getenv), tc.want);
  }
}

// The origin answers with the Host it was sent, while the proxy records the heads it receives, so
// each side of the tunnel can be checked separately. Rows with a refusal stop at the error; the
// others go on to reuse and credentials.
TEST_F(HttpClientTest, HttpsGoesThroughTheProxysTunnel) {
  // Guards atOrigin, which the server's handler fills while the test thread is blocked in send.
  std::mutex mu;
  std::vector<ServerRequest> atOrigin;
  serve([&](const ServerRequest& r) {
    std::lock_guard l(mu);
    atOrigin.push_back(r);
    return Reply{200, {}, "hola " + r.header("Host").value_or("")};
  });
  testing::TempDir strangerDir("velmora-http-stranger");
  auto stranger = lab::makeCerts(strangerDir.path(), {"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(stranger) << stranger.error().text();
  std::string origin = "api.velmora.test:" + std::to_string(server_->port());
  std::string target = "https://" + origin + "/x";

  struct Case {
    const char* name;
    const lab::CertFiles* tls;  // none: a plain http proxy
    // Percent-encoded as in any URL and ending in "@". The proxy must see it decoded:
    // "u%40corp:p%3Ass@" has to arrive as "u@corp:p:ss", whose later colon belongs to the
    // password.
    std::string userinfo;       // in HTTPS_PROXY
    std::string wants;          // credentials the proxy wants
    size_t padding = 0;         // extra bytes in its answer
    std::string refusal;        // empty: the request goes through
  } cases[] = {
      {"http proxy", nullptr, "", ""},
      {"http proxy with credentials", nullptr, "u%40corp:p%3Ass@", "u@corp:p:ss"},
      {"https proxy", &certs_, "", ""},
      {"https proxy with credentials", &certs_, "u:p@", "u:p"},
      {"an answer longer than 4 KiB", nullptr, "", "", 6000,
       "proxy del host: su respuesta a CONNECT pasa de 4096 bytes"},
      {"407 without credentials", nullptr, "", "u:p", 0,
       "el proxy del host rechazó la conexión a " + origin + ": 407 Proxy Authentication Required"},
      {"407 for wrong credentials", &certs_, "u:mal@", "u:p", 0,
       "el proxy del host rechazó la conexión a " + origin + ": 407 Proxy Authentication Required"},
      {"https proxy of an unknown authority", &*stranger, "", "", 0,
       "proxy del host: certificado no válido: unable to get local issuer certificate"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new proxy for each row starts the recorded heads and the tunnel count from nothing, and
    // the new client below brings no kept connection from the row before.
    lab::LabProxy proxy(
        {.tls = tc.tls, .credentials = tc.wants, .answerPadding = tc.padding, .resolveTo = "127.0.0.1"});
    Client c(trusting(5s, {{"HTTPS_PROXY", proxy.url(tc.userinfo, "localhost")}}));
    {
      // The lock must end before send: the handler takes the same mutex, and holding it here would
      // leave both sides waiting.
      std::lock_guard l(mu);
      atOrigin.clear();
    }
    auto resp = c.send({}, {"GET", target});
    if (!tc.refusal.empty()) {
      ASSERT_FALSE(resp);
      // The error names the request's own target even when the proxy was what refused.
      EXPECT_EQ(resp.error().text(), "GET " + target + ": " + tc.refusal);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().text();
    // The echoed Host carries the port, because the URL gives one.
    EXPECT_EQ(resp->body, "hola " + origin);
    ASSERT_TRUE(c.send({}, {"GET", target}));  // over the same tunnel
    // Two requests but one CONNECT: the client kept the tunnel after reading the first answer to
    // its end.
    EXPECT_EQ(proxy.tunnels(), 1);
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("CONNECT " + origin + " HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find("Host: " + origin + "\r\n"), std::string::npos) << heads[0];
    // Credentials belong in the CONNECT head, encoded after percent-decoding: "u:p" becomes
    // "dTpw".
    EXPECT_EQ(heads[0].find("Proxy-Authorization: Basic " + base64(tc.wants) + "\r\n") != std::string::npos,
              !tc.wants.empty())
        << heads[0];
    std::lock_guard l(mu);
    // Both requests that came through the tunnel are checked, since proxy credentials are meant
    // for the proxy alone.
    for (const auto& r : atOrigin) EXPECT_FALSE(r.header("Proxy-Authorization")) << "the proxy's password went on";
  }
}

// No server is started, so server_ is null and url() cannot be used here. The scheme itself is
// refused, with an error that quotes it.
TEST_F(HttpClientTest, ProxiesThatCannotBeChainedAreRefused) {
  Client c(trusting(5s, {{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}}));
  auto resp = c.send({}, {"GET", "https://api.velmora.test/x"});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "GET https://api.velmora.test/x: no se puede encadenar por un proxy \"socks5\"");
}

// Without TLS there is no tunnel: the proxy receives the request itself. No origin runs in this
// test, so the body "proxied" comes from the proxy.
TEST_F(HttpClientTest, PlainHttpGoesToTheProxyInAbsoluteForm) {
  lab::LabProxy proxy({.credentials = "u:p"});
  Client c(trusting(5s, {{"HTTP_PROXY", proxy.url("u:p@")}}));
  auto resp = c.send({}, {"POST", "http://api.velmora.test/a?b=1", {}, std::string("{}")});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "proxied");
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  // The request line holds the whole URL with its query, where a direct request would hold only
  // "/a?b=1". Host has no port because the URL names none.
  EXPECT_TRUE(heads[0].starts_with("POST http://api.velmora.test/a?b=1 HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("Host: api.velmora.test\r\n"), std::string::npos) << heads[0];
  // With no CONNECT to carry them, the credentials travel in the request's own head.
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic " + base64("u:p") + "\r\n"), std::string::npos) << heads[0];
}

}  // namespace
}  // namespace velmora::http
