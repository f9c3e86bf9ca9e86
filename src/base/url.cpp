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

// Four decimal parts of at most 255, none with a leading zero.
bool parseIPv4(std::string_view s, uint8_t* out) {
  int parts = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (parts == 4) return false;
    unsigned v = 0;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i > start && v == 0) return false;  // a leading zero
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      if (v > 255) return false;
      ++i;
    }
    if (i == start) return false;
    out[parts++] = static_cast<uint8_t>(v);
    if (i < s.size()) {
      if (s[i] != '.' || i + 1 == s.size()) return false;
      ++i;
    }
  }
  return parts == 4;
}

// Groups of up to four hex digits; one "::" for at least one zero group; an
// IPv4 address in the last four bytes.
bool parseIPv6(std::string_view s, uint8_t* out) {
  std::array<uint8_t, 16> buf{};
  size_t n = 0;               // bytes written
  std::optional<size_t> gap;  // where "::" stands
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
  } else if (s.starts_with(':')) {
    return false;
  }
  while (i < s.size()) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && i - start < 5 && hexValue(s[i]) >= 0) v = v * 16 + static_cast<unsigned>(hexValue(s[i++]));
    if (i < s.size() && s[i] == '.') {
      if (n + 4 > 16 || !parseIPv4(s.substr(start), buf.data() + n)) return false;
      n += 4;
      i = s.size();
      break;
    }
    if (i == start || i - start > 4 || n + 2 > 16) return false;
    buf[n++] = static_cast<uint8_t>(v >> 8);
    buf[n++] = static_cast<uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap) return false;
      gap = n;
      ++i;
    } else if (i == s.size()) {
      return false;  // one ':' at the end
    }
  }
  if (gap) {
    if (n == 16) return false;
    size_t tail = n - *gap;
    std::copy_backward(buf.begin() + static_cast<long>(*gap), buf.begin() + static_cast<long>(n), buf.end());
    std::fill(buf.begin() + static_cast<long>(*gap), buf.end() - static_cast<long>(tail), 0);
  } else if (n != 16) {
    return false;
  }
  std::copy(buf.begin(), buf.end(), out);
  return true;
}

}  // namespace

std::optional<std::array<uint8_t, 16>> parseIP(std::string_view text) {
  std::array<uint8_t, 16> out{};
  if (parseIPv4(text, out.data() + 12)) {
    out[10] = out[11] = 0xff;
    return out;
  }
  if (parseIPv6(text, out.data())) return out;
  return std::nullopt;
}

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
