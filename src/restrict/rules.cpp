// The two ways of writing paths: Windows (drives and shares, any letter
// case) and POSIX (one tree from "/", exact names).
#include <cstdint>
#include <functional>

#include "restrict/restrict.h"

namespace velmora::restrict {

namespace {

// Simple lower-case mapping of one code point for the scripts whose names
// people type in either case: Latin (with its accented letters), Greek and
// Cyrillic, and the few signs elsewhere whose lower case is one of their
// letters (restic folds those too). Other code points stay as they are.
char32_t lowerRune(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  if (c < 0xC0) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20;
  if (c == 0x130) return U'i';
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c % 2 == 0 ? c + 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1 ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c == 0x3F4) return 0x3B8;  // capital theta symbol
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c == 0x1E9E) return 0xDF;   // capital sharp s
  if (c == 0x2126) return 0x3C9;  // ohm sign
  if (c == 0x212A) return U'k';   // kelvin sign
  if (c == 0x212B) return 0xE5;   // angstrom sign
  return c;
}

// The code points lowerRune folds exactly as Unicode does, together with
// every code point Unicode folds into one of them: a name made of these
// matches, ignoring case, only names that are the same here.
bool foldsHere(char32_t c) {
  return c < 0x180 || (c >= 0x386 && c <= 0x3CE) || (c >= 0x400 && c <= 0x45F) || c == 0x3F4 || c == 0x1E9E ||
         c == 0x2126 || c == 0x212A || c == 0x212B;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point of the well-formed UTF-8 sequence of at most three bytes at
// s[i] and its length; none for anything else (longer or malformed).
std::optional<std::pair<char32_t, size_t>> decode(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  unsigned char b = at(0);
  if (i >= s.size()) return std::nullopt;
  if (b < 0x80) return std::pair<char32_t, size_t>{b, 1};
  if ((b & 0xE0) == 0xC0 && b >= 0xC2 && cont(1))
    return std::pair<char32_t, size_t>{((b & 0x1F) << 6) | (at(1) & 0x3F), 2};
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t c = ((b & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return std::pair<char32_t, size_t>{c, 3};
  }
  return std::nullopt;
}

// Lower case of UTF-8 text. Sequences that do not decode are copied as they are.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    if (!d) {
      out += s[i++];
      continue;
    }
    appendUTF8(out, lowerRune(d->first));
    i += d->second;
  }
  return out;
}

// The part of a restic include pattern that every path it matches lies
// below: the text up to the separator before the first character that may
// match something other than itself (`special`); all of it when there is none.
std::string reachOf(std::string_view pattern, std::string_view seps, size_t from,
                    const std::function<bool(std::string_view, size_t, size_t&)>& special) {
  for (size_t i = from; i < pattern.size();) {
    size_t len = 1;
    if (special(pattern, i, len)) {
      size_t sep = pattern.find_last_of(seps, i);
      return std::string(sep == std::string_view::npos ? pattern : pattern.substr(0, sep + 1));
    }
    i += len;
  }
  return std::string(pattern);
}

// The names between separators, empty ones and "." left out.
std::vector<std::string_view> names(std::string_view rest, char sep) {
  std::vector<std::string_view> out;
  while (!rest.empty()) {
    size_t end = rest.find(sep);
    std::string_view c = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!c.empty() && c != ".") out.push_back(c);
  }
  return out;
}

// Appends names to a form that holds its root; ".." drops the name before
// it but never the root.
Form below(std::string root, const std::vector<std::string_view>& names, size_t from = 0) {
  Form form{std::move(root)};
  for (size_t i = from; i < names.size(); ++i) {
    if (names[i] != "..")
      form.emplace_back(names[i]);
    else if (form.size() > 1)
      form.pop_back();
  }
  return form;
}

bool hasComponent(std::string_view path, std::string_view seps, std::string_view name) {
  size_t start = 0;
  for (;;) {
    size_t end = path.find_first_of(seps, start);
    if (path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == name) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

std::string joinForm(const Form& form, char sep) {
  std::string out = form.empty() ? std::string() : form.front();
  if (out.empty() || out.back() != sep) out += sep;
  for (size_t i = 1; i < form.size(); ++i) out += (i > 1 ? std::string(1, sep) : "") + form[i];
  return out;
}

// Parent and last name at the last separator, trailing ones trimmed. A
// parent that is a root ("" before a leading separator, or a drive such as
// c:) keeps its separator.
std::pair<std::string, std::string> splitLast(std::string_view path, char sep, bool drives) {
  while (!path.empty() && path.back() == sep) path.remove_suffix(1);
  size_t last = path.rfind(sep);
  if (last == std::string_view::npos) return {"", std::string(path)};
  std::string parent(path.substr(0, last));
  if (parent.empty() || (drives && parent.size() == 2 && parent[1] == ':')) parent += sep;
  return {parent, std::string(path.substr(last + 1))};
}

class windows final : public Rules {
 public:
  std::optional<Form> parts(std::string_view path) const override {
    std::string s = lower(path);
    for (char& c : s)
      if (c == '/') c = '\\';
    if (s.starts_with("\\\\?\\unc\\"))
      s = "\\\\" + s.substr(8);
    else if (s.starts_with("\\\\?\\"))
      s = s.substr(4);
    bool letter = !s.empty() && s[0] >= 'a' && s[0] <= 'z';
    if (s.size() > 2 && letter && s[1] == ':' && s[2] == '\\')
      return below(s.substr(0, 2), names(std::string_view(s).substr(3), '\\'));
    if (!s.starts_with("\\\\")) return std::nullopt;
    auto n = names(std::string_view(s).substr(2), '\\');
    if (n.size() < 2 || n[0] == ".." || n[1] == "..") return std::nullopt;
    return below("\\\\" + std::string(n[0]) + "\\" + std::string(n[1]), n, 2);
  }
  std::string join(const Form& form) const override { return joinForm(form, '\\'); }
  std::pair<std::string, std::string> split(std::string_view path) const override {
    return splitLast(path, '\\', true);
  }
  bool climbs(std::string_view path) const override { return hasComponent(path, "/\\", ".."); }
  char separator() const override { return '\\'; }
  // restic takes both separators here and has no escape character; names
  // are compared ignoring case as restic's --iinclude folds them, so a
  // letter whose folding is not known here may match others. A leading
  // \\?\ is path syntax, not a wildcard.
  std::string reach(std::string_view pattern) const override {
    size_t from = 0;
    for (std::string_view prefix : {"\\\\?\\unc\\", "\\\\?\\", "//?/unc/", "//?/"})
      if (lower(pattern.substr(0, prefix.size())) == prefix) {
        from = prefix.size();
        break;
      }
    return reachOf(pattern, "/\\", from, [](std::string_view s, size_t i, size_t& len) {
      if (std::string_view("*?[]").find(s[i]) != std::string_view::npos) return true;
      auto d = decode(s, i);
      if (!d) return true;
      len = d->second;
      return !foldsHere(d->first);
    });
  }
};

class posix final : public Rules {
 public:
  std::optional<Form> parts(std::string_view path) const override {
    if (!path.starts_with('/')) return std::nullopt;
    return below("/", names(path, '/'));
  }
  std::string join(const Form& form) const override { return joinForm(form, '/'); }
  std::pair<std::string, std::string> split(std::string_view path) const override {
    return splitLast(path, '/', false);
  }
  // A backslash is an ordinary character of a name here.
  bool climbs(std::string_view path) const override { return hasComponent(path, "/", ".."); }
  char separator() const override { return '/'; }
  // restic's wildcards, and the backslash that escapes the next character.
  std::string reach(std::string_view pattern) const override {
    return reachOf(pattern, "/", 0, [](std::string_view s, size_t i, size_t&) {
      return std::string_view("*?[]\\").find(s[i]) != std::string_view::npos;
    });
  }
};

}  // namespace

const Rules& windowsRules() {
  static const windows rules;
  return rules;
}

const Rules& posixRules() {
  static const posix rules;
  return rules;
}

}  // namespace velmora::restrict
