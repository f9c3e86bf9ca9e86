// Proxy choice from the environment and path escaping: pure text work.
#include <algorithm>
#include <array>
#include <cctype>

#include "base/http.h"
#include "base/strings.h"
#include "base/url.h"

namespace velmora::http {

namespace {

struct UrlParts {
  std::string scheme, host, port;
};

// Scheme, host (without brackets) and port of an absolute URL; the port
// defaults from the scheme.
UrlParts splitUrl(std::string_view url) {
  UrlParts p;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return p;
  p.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    p.host = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':')
      p.port = std::string(rest.substr(close + 2));
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    p.host = std::string(rest.substr(0, colon));
    p.port = std::string(rest.substr(colon + 1));
  } else {
    p.host = std::string(rest);
  }
  p.host = lower(p.host);
  if (p.port.empty()) p.port = p.scheme == "https" ? "443" : "80";
  return p;
}

using net::parseIP;

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = parseIP(host);
  if (!ip) return false;
  static constexpr std::array<uint8_t, 16> v6loop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool mapped = std::all_of(ip->begin(), ip->begin() + 10, [](uint8_t c) { return c == 0; }) && (*ip)[10] == 0xff &&
                (*ip)[11] == 0xff;
  return (mapped && (*ip)[12] == 127) || *ip == v6loop;
}

bool inCidr(const std::string& host, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto ip = parseIP(host);
  auto net = parseIP(std::string(cidr.substr(0, slash)));
  // "10.0.0.0/" must not read as /0, which would send every address around the proxy.
  std::string_view length = cidr.substr(slash + 1);
  if (!ip || !net || length.empty()) return false;
  int bits = 0;
  for (char c : length) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    bits = bits * 10 + (c - '0');
    if (bits > 128) return false;
  }
  if (cidr.substr(0, slash).find(':') == std::string_view::npos) bits += 96;  // IPv4 inside the mapped form
  if (bits > 128) return false;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if (((*ip)[i] & mask) != ((*net)[i] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry: "*", an address, a CIDR block, "host", ".domain", each
// with an optional ":port".
bool bypassed(const UrlParts& u, std::string entry) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string::npos) return inCidr(u.host, entry);
  std::string port;
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!port.empty() && port != u.port) return false;
  if (auto a = parseIP(entry)) {
    auto b = parseIP(u.host);
    return b && *a == *b;
  }
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.starts_with('.')) return u.host.ends_with(entry);
  return u.host == entry || u.host.ends_with("." + entry);
}

std::string env(const std::function<std::string(const std::string&)>& getenv, const char* upper) {
  std::string v = getenv(upper);
  if (v.empty()) v = getenv(lower(upper));
  return std::string(trim(v));
}

}  // namespace

std::string proxyFor(std::string_view url, const std::function<std::string(const std::string&)>& getenv) {
  UrlParts u = splitUrl(url);
  if (u.host.empty() || isLoopback(u.host)) return "";
  std::string proxy;
  if (u.scheme == "https")
    proxy = env(getenv, "HTTPS_PROXY");
  else if (u.scheme == "http")
    proxy = env(getenv, "HTTP_PROXY");
  if (proxy.empty()) return "";
  std::string noProxy = lower(env(getenv, "NO_PROXY"));
  for (std::string_view entry : split(noProxy, ',')) {
    entry = trim(entry);
    if (!entry.empty() && bypassed(u, std::string(entry))) return "";
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string escapePathSegment(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

}  // namespace velmora::http
