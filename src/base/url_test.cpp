#include "base/url.h"

#include <gtest/gtest.h>

namespace velmora::net {
namespace {

Url mustURL(std::string_view s) {
  auto u = parseURL(s);
  if (!u) ADD_FAILURE() << u.error().text();
  return u.value_or(Url{});
}

TEST(RedactURL, HidesPasswordsEvenInMalformedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://proxy.lan:3128", "http://proxy.lan:3128"},
      {"http://corp:secret@proxy.lan:3128/x", "http://corp:xxxxx@proxy.lan:3128/x"},
      {"https://u%40x:p%3Aw@h", "https://u%40x:xxxxx@h"},
      {"http://user@h/", "http://user@h/"},
      {"corp:secret@proxy.lan:3128", "corp:xxxxx@proxy.lan:3128"},  // environment form without scheme
      {"http://corp:se/cr#et@proxy.lan", "http://corp:xxxxx@proxy.lan"},
      {"http://corp:a@b@proxy lan", "http://corp:xxxxx@proxy lan"},
      {"http://h/p?mail=a@b", "http://h/p?mail=a@b"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(redactURL(in), want);
  }
}

TEST(ParseURL, ErrorsDoNotQuotePasswords) {
  auto u = parseURL("http://corp:secret@proxy lan:3128");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "url inválida \"http://corp:xxxxx@proxy lan:3128\": host mal escrito");
}

TEST(ParseURL, SplitsTheParts) {
  struct Case {
    const char* text;
    const char *scheme, *user, *password, *host, *port, *target;
    bool hasUser;
  };
  const Case cases[] = {
      {"http://proxy.lan:3128", "http", "", "", "proxy.lan", "3128", "", false},
      {"HTTPS://u%40x:p%3Aw@Proxy.lan", "https", "u@x", "p:w", "Proxy.lan", "", "", true},
      {"http://[::1]:8080/a/b?c=d#frag", "http", "", "", "::1", "8080", "/a/b?c=d", false},
      {"http://u@h/", "http", "u", "", "h", "", "/", true},
      {"s3.example.com://x", "s3.example.com", "", "", "x", "", "", false},
      {"http://[fe80::1%25eth0]:80", "http", "", "", "fe80::1%25eth0", "80", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseURL(c.text);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->hasUser, c.hasUser);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
  for (const char* bad : {"", "proxy:3128", "http://", "http://h:99999", "http://h:8x", "http://[::1", "http://[::1]x",
                          "http://a b", "http://u%zz@h", "://h",
                          // inside brackets as outside: no blank or control byte reaches a host
                          "http://[::1 x]",
                          "http://[2000:d\x14"
                          "b8::1]:8080/",
                          "http://[a\r\nHost: b]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseURL(bad));
  }
  EXPECT_EQ(mustURL("http://[fe80::1]").hostPort("80"), "[fe80::1]:80");
  EXPECT_EQ(mustURL("https://h").portOrDefault(), "443");
}

// Addresses read as inet_pton reads them, on every system: the TLS name
// check, NO_PROXY and the dialler decide by this.
TEST(ParseIP, ReadsTheTextFormsOfBothFamilies) {
  auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
  };
  struct Case {
    const char* text;
    std::array<uint8_t, 16> want;
  } cases[] = {
      {"127.0.0.1", v4(127, 0, 0, 1)},
      {"0.0.0.0", v4(0, 0, 0, 0)},
      {"255.255.255.255", v4(255, 255, 255, 255)},
      {"::", {}},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"1::", {0, 1}},
      {"2001:DB8::0001:8", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 8}},
      {"1:2:3:4:5:6:7:8", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"1:2:3:4:5:6:7::", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
      {"::ffff:10.1.2.3", v4(10, 1, 2, 3)},
      {"1:2:3:4:5:6:1.2.3.4", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto got = parseIP(tc.text);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, tc.want);
  }
  for (const char* bad : {"",
                          "1.2.3",
                          "1.2.3.4.5",
                          "1.2.3.256",
                          "01.2.3.4",
                          "1.2.3.4.",
                          ".1.2.3.4",
                          "1..3.4",
                          " 1.2.3.4",
                          "1.2.3.4 ",
                          "0x1.2.3.4",
                          "localhost",
                          ":",
                          ":::",
                          ":1::2",
                          "1::2::3",
                          "1:2:",
                          "12345::",
                          "1:2:3:4:5:6:7:8:9",
                          "::1:2:3:4:5:6:7:8",
                          "1:2:3:4:5:6:7:1.2.3.4",
                          "::1.2.3",
                          "fe80::1%eth0",
                          "[::1]",
                          "g::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseIP(bad));
  }
}

}  // namespace
}  // namespace velmora::net
