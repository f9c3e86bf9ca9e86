#include "base/url.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/strings.h"

namespace velmora::net {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail(Error("escape inválido"));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool validPort(std::string_view p) {
  if (p.empty()) return true;
  if (p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(std::string(p)) <= 65535;
}

bool validHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '%' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::string(port);
}

std::string Url::portOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

std::string Url::hostPort(std::string_view defaultPort) const {
  return joinHostPort(host, port.empty() ? defaultPort : std::string_view(port));
}

std::string redactURL(std::string_view text) {
  size_t sep = text.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  // The last '@' ends the user part, even when a password holds characters
  // that would otherwise end the authority.
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  size_t colon = text.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

Result<Url> parseURL(std::string_view text) {
  auto bad = [&](std::string_view why) { return fail(Error(format("url inválida %q: %s", redactURL(text), why))); };
  Url u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || !validScheme(text.substr(0, sep))) return bad("falta el esquema");
  u.scheme = lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    u.target = std::string(tail.substr(0, tail.find('#')));
  }
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = info.find(':');
    auto user = unescape(info.substr(0, colon));
    if (!user) return bad("usuario mal escrito");
    u.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = unescape(info.substr(colon + 1));
      if (!pass) return bad("clave mal escrita");
      u.password = *pass;
    }
    u.hasUser = true;
  }
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("falta ']'");
    u.host = std::string(authority.substr(1, close - 1));
    // An IPv6 address (with its zone): never white space or control bytes.
    if (!std::all_of(u.host.begin(), u.host.end(), [](char c) { return c == ':' || validHostChar(c); }))
      return bad("host mal escrito");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("texto tras ']'");
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!std::all_of(u.host.begin(), u.host.end(), validHostChar)) return bad("host mal escrito");
  }
  if (u.host.empty()) return bad("falta el host");
  if (!validPort(port)) return bad("puerto inválido");
  u.port = std::string(port);
  return u;
}

}  // namespace velmora::net
