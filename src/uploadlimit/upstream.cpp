#include "uploadlimit/upstream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"

namespace velmora::uploadlimit {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::string env(const char* upper, const char* lowerName) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lowerName); v && *v) return v;
  return "";
}

// An address as 16 bytes (IPv4 mapped into IPv6), or none.
using IP = std::array<unsigned char, 16>;

std::optional<IP> parseIP(const std::string& s) {
  IP ip{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isV4(const IP& ip) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), prefix, 12) == 0;
}

bool isLoopback(const IP& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static const IP one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == one;
}

bool inPrefix(const IP& ip, const IP& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// NO_PROXY, read the usual way: "*" for everything; addresses and CIDR
// blocks; "example.com" for a domain and its subdomains; ".example.com"
// (or "*.example.com") for subdomains only; each with an optional port.
class NoProxy {
 public:
  explicit NoProxy(const std::string& list) {
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      add(lower(trim(std::string_view(list).substr(start, comma - start))));
      start = comma + 1;
    }
  }

  bool excludes(const std::string& hostIn, const std::string& port) const {
    if (all_) return true;
    std::string host = lower(hostIn);
    auto ip = parseIP(host);
    if (ip) {
      for (const auto& n : nets_)
        if (inPrefix(*ip, n.net, n.bits)) return true;
      for (const auto& a : ips_)
        if (a.ip == *ip && (a.port.empty() || a.port == port)) return true;
      return false;
    }
    for (const auto& d : domains_) {
      bool suffix = host.size() >= d.suffix.size() &&
                    host.compare(host.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0;
      if ((suffix || (d.matchHost && host == d.suffix.substr(1))) && (d.port.empty() || d.port == port))
        return true;
    }
    return false;
  }

 private:
  struct Net {
    IP net;
    int bits;
  };
  struct Addr {
    IP ip;
    std::string port;
  };
  struct Domain {
    std::string suffix;  // begins with '.'
    std::string port;
    bool matchHost;
  };

  void add(std::string p) {
    if (p.empty()) return;
    if (p == "*") {
      all_ = true;
      return;
    }
    if (size_t slash = p.find('/'); slash != std::string::npos) {
      auto ip = parseIP(p.substr(0, slash));
      std::string bits = p.substr(slash + 1);
      if (ip && !bits.empty() && bits.size() <= 3 && std::all_of(bits.begin(), bits.end(), ::isdigit)) {
        int b = std::stoi(bits) + (isV4(*ip) ? 96 : 0);
        if (b <= 128) nets_.push_back({*ip, b});
      }
      return;
    }
    std::string host = p, port;
    if (!p.empty() && p[0] == '[') {
      size_t close = p.find(']');
      if (close == std::string::npos) return;
      host = p.substr(1, close - 1);
      if (close + 1 < p.size() && p[close + 1] == ':') port = p.substr(close + 2);
    } else if (std::count(p.begin(), p.end(), ':') == 1) {
      size_t colon = p.find(':');
      host = p.substr(0, colon);
      port = p.substr(colon + 1);
    }
    if (auto ip = parseIP(host)) {
      ips_.push_back({*ip, port});
      return;
    }
    if (host.empty()) return;
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    bool matchHost = host[0] != '.';
    if (matchHost) host = "." + host;
    domains_.push_back({host, port, matchHost});
  }

  bool all_ = false;
  std::vector<Net> nets_;
  std::vector<Addr> ips_;
  std::vector<Domain> domains_;
};

// A proxy setting as written in the environment; without a scheme it is http.
Result<std::optional<Url>> parseProxySetting(const std::string& value) {
  if (value.empty()) return std::optional<Url>();
  std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  auto u = parseURL(text);
  if (!u) return fail(errorf("dirección de proxy inválida %q: %w", value, u.error()));
  return std::optional<Url>(*u);
}

}  // namespace

ProxySettings environmentProxySettings() {
  return {env("HTTP_PROXY", "http_proxy"), env("HTTPS_PROXY", "https_proxy"), env("NO_PROXY", "no_proxy")};
}

Upstream settingsUpstream(ProxySettings settings) {
  auto noProxy = std::make_shared<const NoProxy>(settings.noProxy);
  return [settings = std::move(settings), noProxy](const Url& target) -> Result<std::optional<Url>> {
    const std::string& value =
        target.scheme == "https" ? settings.httpsProxy : target.scheme == "http" ? settings.httpProxy : "";
    if (value.empty()) return std::optional<Url>();
    std::string host = lower(target.host);
    if (host == "localhost") return std::optional<Url>();
    if (auto ip = parseIP(host); ip && isLoopback(*ip)) return std::optional<Url>();
    if (noProxy->excludes(host, target.portOrDefault())) return std::optional<Url>();
    return parseProxySetting(value);
  };
}

Upstream environmentUpstream() { return settingsUpstream(environmentProxySettings()); }

Error unsupportedUpstream(const std::string& scheme) {
  return Error::typed(UnsupportedUpstreamError{scheme}, format("no se puede encadenar por un proxy %q", scheme));
}

Result<std::string> upstreamAddress(const Url& proxy) {
  std::string port;
  if (proxy.scheme == "http") port = "80";
  else if (proxy.scheme == "https") port = "443";
  else return fail(unsupportedUpstream(proxy.scheme));
  return proxy.hostPort(port);
}

Error CheckUpstream(const Upstream& upstream, const Url& target) {
  auto proxy = upstream ? upstream(target) : environmentUpstream()(target);
  if (!proxy) return errorf("proxy del host: %w", proxy.error());
  if (!*proxy) return {};
  auto addr = upstreamAddress(**proxy);
  return addr ? Error() : addr.error();
}

}  // namespace velmora::uploadlimit
