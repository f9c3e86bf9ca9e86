/*
 * Turns system version data into one short line of text. describe reads PRETTY_NAME from
 * os-release text, or else NAME and VERSION_ID, and adds the kernel release; windowsVersion joins
 * three numbers. Both pass their result through clean, which bounds its length and spacing.
 */
#include "osversion/osversion.h"

#include <map>

#include "base/files.h"
#include "base/strings.h"

namespace velmora::osversion {

namespace {

// One os-release value: quoted with ' or ", or bare; backslash escapes
// inside double quotes.
std::string unquote(std::string_view v) {
  // The length test keeps a lone quote from serving as both opening and closing one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // Drops the backslash and keeps what follows, so a\"b becomes a"b. A backslash at the very
      // end stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

std::map<std::string, std::string> parseOsRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view raw : split(text, '\n')) {
    std::string_view line = trimRight(raw);
    auto eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    // Splits at the first '=', so a value may contain more of them. A repeated key keeps its last
    // value.
    out[std::string(line.substr(0, eq))] = unquote(line.substr(eq + 1));
  }
  return out;
}

// The first n bytes of s without an incomplete UTF-8 sequence at the end.
size_t utf8Cut(std::string_view s, size_t n) {
  if (s.size() <= n) return s.size();
  size_t start = n;  // start of the last character
  while (start > 0 && n - start < 4 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return n;
  --start;
  unsigned char lead = static_cast<unsigned char>(s[start]);
  size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // Drops the last character if it would pass n. With n = 100, a two-byte character starting at 99
  // ends at 101, so the cut falls at 99.
  return start + len > n ? start : n;
}

}  // namespace

std::string clean(std::string_view s) {
  std::string out;
  for (std::string_view word : fields(s)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  out.resize(utf8Cut(out, 100));
  // The cut may fall just after a space.
  out.resize(trimRight(out).size());
  return out;
}

std::string describe(std::string_view osRelease, std::string_view kernelRelease) {
  auto kv = parseOsRelease(osRelease);
  // A missing key reads as an empty string, the same as an empty value.
  std::string name = kv["PRETTY_NAME"];
  if (name.empty()) {
    name = kv["NAME"];
    if (!kv["VERSION_ID"].empty()) name += (name.empty() ? "" : " ") + kv["VERSION_ID"];
  }
  std::string kernel = clean(kernelRelease);
  if (kernel.empty()) return clean(name);
  if (name.empty()) return clean("Linux " + kernel);
  return clean(name + ", kernel " + kernel);
}

std::string windowsVersion(unsigned major, unsigned minor, unsigned build) {
  if (major == 0) return "";
  return clean(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build));
}

}  // namespace velmora::osversion
