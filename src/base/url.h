// Absolute URLs as the network code meets them: API and storage endpoints,
// proxies from the environment, the targets of proxy requests and redirects.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::net {

struct Url {
  std::string scheme;    // lower case
  std::string user;      // decoded
  std::string password;  // decoded
  bool hasUser = false;
  std::string host;    // without brackets
  std::string port;    // empty when not given
  std::string target;  // path and query as written; empty means "/"

  // host:port with the scheme's default port when none is given; an IPv6
  // host between brackets.
  std::string hostPort(std::string_view defaultPort) const;
  // The port, or the scheme's usual one (80 for http, 443 for https).
  std::string portOrDefault() const;
};

// "scheme://[user[:password]@]host[:port][/path][?query]".
Result<Url> parseURL(std::string_view text);

// The URL as it may be shown in an error or a log: a password in its user
// part becomes "xxxxx". Works on malformed text too (a user part without a
// scheme, a password holding '/' or '#'), erring towards hiding more.
std::string redactURL(std::string_view text);

// An IPv4 address in dotted decimal or an IPv6 address in any of its text
// forms, read as the system's inet_pton reads them (no leading zeros, no
// zones): 16 bytes, an IPv4 address in its IPv6-mapped form.
std::optional<std::array<uint8_t, 16>> parseIP(std::string_view text);

// "host:port", with brackets around a host that contains ':'.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace velmora::net
