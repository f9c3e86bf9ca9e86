// URLs and proxy settings from outside: API redirects, proxy request targets,
// the environment's HTTPS_PROXY / HTTP_PROXY / NO_PROXY. NUL separates the
// URL from the three settings. The agent's client and the throttling proxy
// must choose the same way, and a redacted URL must not keep its password.
// Addresses are read as the system's inet_pton reads them.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/url.h"
#include "nul_parts.h"
#include "uploadlimit/upstream.h"

using namespace velmora;

namespace {

// The password as written in the URL's user part.
std::string_view rawPassword(std::string_view text) {
  std::string_view rest = text.substr(text.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view info = authority.substr(0, authority.rfind('@'));
  return info.substr(info.find(':') + 1);
}

void checkRedacted(std::string_view text, const net::Url& u) {
  if (!u.hasUser || u.password.empty()) return;
  std::string_view raw = rawPassword(text);
  if (raw == "xxxxx") return;  // the mask itself
  if (net::redactURL(text).find(":" + std::string(raw) + "@") != std::string::npos) __builtin_trap();
}

void checkHost(const net::Url& u) {
  if (u.host.empty()) __builtin_trap();
  for (unsigned char c : u.host)
    if (c <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']') __builtin_trap();
  if (u.port.size() > 5) __builtin_trap();
}

// The portable address reader against the system's.
void checkAddress(const std::string& text) {
  if (text.find('\0') != std::string::npos) return;
  unsigned char v4[4], v6[16];
  auto got = net::parseIP(text);
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    if (!got || std::memcmp(got->data() + 12, v4, 4) != 0 || (*got)[10] != 0xff || (*got)[11] != 0xff) __builtin_trap();
  } else if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    if (!got || std::memcmp(got->data(), v6, 16) != 0) __builtin_trap();
  } else if (got) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzzing::nulParts(data, size, 4);
  const std::string& text = parts[0];
  uploadlimit::ProxySettings settings{.httpProxy = parts[2], .httpsProxy = parts[1], .noProxy = parts[3]};
  auto env = [&](const std::string& name) -> std::string {
    if (name == "HTTPS_PROXY") return settings.httpsProxy;
    if (name == "HTTP_PROXY") return settings.httpProxy;
    if (name == "NO_PROXY") return settings.noProxy;
    return "";
  };

  checkAddress(text);
  std::string client = http::proxyFor(text, env);
  (void)net::redactURL(text);
  auto u = net::parseURL(text);
  if (!u) return 0;
  checkHost(*u);
  checkRedacted(text, *u);
  (void)u->hostPort("443");
  auto local = uploadlimit::settingsUpstream(settings)(*u);
  if (local && client.empty() != !local->has_value()) __builtin_trap();
  if (local && *local) (void)uploadlimit::CheckUpstream(uploadlimit::settingsUpstream(settings), *u);
  return 0;
}
