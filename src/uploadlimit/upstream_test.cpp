/*
 * Checks how a proxy is chosen, which proxies can be chained and which address is dialed for them.
 * The settings are passed in as values instead of through environment variables, so the results
 * don't depend on the machine, and no connection is made.
 */
#include "uploadlimit/upstream.h"

#include <gtest/gtest.h>

namespace velmora::uploadlimit {
namespace {

// A bad URL is recorded as a failure and replaced by an empty one, so the test goes on and reports
// its other cases too.
Url mustURL(std::string_view s) {
  auto u = parseURL(s);
  if (!u) ADD_FAILURE() << u.error().text();
  return u.value_or(Url{});
}

TEST(SettingsUpstream, ChoosesByTargetAndExceptions) {
  auto up = settingsUpstream({.httpProxy = "http-proxy:3128",
                              .httpsProxy = "https://user:pw@secure-proxy:8443",
                              .noProxy = " internal.lan, .corp.example ,10.0.0.0/8, 192.168.1.5, *.wild.example, "
                                         "portonly.example:8080, [2001:db8::1]"});
  struct Case {
    const char* target;
    const char* proxy;  // empty: direct
  };
  const Case cases[] = {
      {"https://s3.example.com", "https://user:pw@secure-proxy:8443"},
      {"http://s3.example.com", "http://http-proxy:3128"},
      {"https://localhost:9000", ""},
      {"https://127.0.0.5", ""},
      {"https://[::1]:443", ""},
      {"https://internal.lan", ""},
      {"https://a.internal.lan", ""},
      {"https://xinternal.lan", "https://user:pw@secure-proxy:8443"},
      {"https://corp.example", "https://user:pw@secure-proxy:8443"},  // ".corp.example": subdomains only
      {"https://b.corp.example", ""},
      {"https://10.2.3.4", ""},
      {"https://11.2.3.4", "https://user:pw@secure-proxy:8443"},
      {"https://192.168.1.5", ""},
      {"https://x.wild.example", ""},
      {"https://portonly.example:8080", ""},
      {"https://portonly.example", "https://user:pw@secure-proxy:8443"},
      {"https://[2001:db8::1]", ""},
      {"ftp://files.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto p = up(mustURL(c.target));
    ASSERT_TRUE(p) << p.error().text();
    if (std::string(c.proxy).empty()) {
      EXPECT_FALSE(*p);
      continue;
    }
    ASSERT_TRUE(*p);
    auto want = mustURL(c.proxy);
    // Compared field by field, so user and password are shown to survive the trip from the setting
    // to the result.
    EXPECT_EQ((*p)->scheme, want.scheme);
    EXPECT_EQ((*p)->host, want.host);
    EXPECT_EQ((*p)->port, want.port);
    EXPECT_EQ((*p)->user, want.user);
    EXPECT_EQ((*p)->password, want.password);
  }
  // A lone "*" exempts every host, even with a proxy set.
  auto all = settingsUpstream({.httpsProxy = "p:1", .noProxy = "*"});
  EXPECT_FALSE(*all(mustURL("https://anything.example")));
}

TEST(CheckUpstream, RefusesWhatCannotBeChained) {
  auto target = mustURL("https://s3.example.com");
  struct Case {
    const char* proxy;
    const char* message;  // empty: fine
  };
  const Case cases[] = {
      {"", ""},
      {"http://p:3128", ""},
      {"https://p", ""},
      {"p.lan:3128", ""},
      {"socks5://p:1080", "no se puede encadenar por un proxy \"socks5\""},
      {"socks5h://p:1080", "no se puede encadenar por un proxy \"socks5h\""},
      {"http://p:99999",
       "proxy del host: dirección de proxy inválida \"http://p:99999\": url inválida "
       "\"http://p:99999\": puerto inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    // An Error that holds nothing has empty text, so the same comparison serves the good and the
    // bad cases.
    Error err = CheckUpstream(settingsUpstream({.httpsProxy = c.proxy}), target);
    EXPECT_EQ(err.text(), std::string(c.message));
    if (std::string(c.proxy).starts_with("socks")) {
      ASSERT_NE(As<UnsupportedUpstreamError>(err), nullptr);
      EXPECT_EQ(As<UnsupportedUpstreamError>(err)->Scheme,
                std::string(c.proxy).substr(0, std::string(c.proxy).find(':')));
    }
  }
  // An upstream that fails by itself gets the same prefix as a setting that doesn't parse.
  Upstream failing = [](const Url&) -> Result<std::optional<Url>> { return fail(Error("sin configuración")); };
  EXPECT_EQ(CheckUpstream(failing, target).text(), "proxy del host: sin configuración");
}

// The default port follows the proxy's own scheme, not the target's. An IPv6 host keeps its
// brackets, without which its port couldn't be told apart.
TEST(UpstreamAddress, DefaultPorts) {
  EXPECT_EQ(*upstreamAddress(mustURL("http://p")), "p:80");
  EXPECT_EQ(*upstreamAddress(mustURL("https://p")), "p:443");
  EXPECT_EQ(*upstreamAddress(mustURL("https://[::1]:8443")), "[::1]:8443");
  EXPECT_FALSE(upstreamAddress(mustURL("socks4://p")));
}

}  // namespace
}  // namespace velmora::uploadlimit
