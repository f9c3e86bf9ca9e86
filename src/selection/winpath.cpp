#include "selection/winpath.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace velmora::selection::winpath {
namespace {

bool sep(char c) { return c == '\\' || c == '/'; }
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct Root {
  std::string text;       // with backslashes
  size_t length = 0;      // of the path it came from
  bool absolute = false;  // a drive with its separator, a share or a prefixed form
};

// The next name at or after `at`, the separators before it skipped; `at`
// moves past it.
std::string_view nextName(std::string_view p, size_t& at) {
  while (at < p.size() && sep(p[at])) ++at;
  size_t begin = at;
  while (at < p.size() && !sep(p[at])) ++at;
  return p.substr(begin, at - begin);
}

// Appends up to `count` more names of p, each after a backslash.
void appendNames(std::string& text, std::string_view p, size_t& at, int count) {
  for (int k = 0; k < count; ++k) {
    size_t before = at;
    std::string_view n = nextName(p, at);
    if (n.empty()) {
      at = before;
      return;
    }
    if (text.back() != '\\') text += '\\';
    text += n;
  }
}

// The root, written with single backslashes whatever separators it came with.
Root rootOf(std::string_view p) {
  auto at = [&](size_t i) { return i < p.size() ? p[i] : '\0'; };
  if (sep(at(0)) && sep(at(1))) {
    size_t i = 2;
    while (sep(at(i))) ++i;  // extra separators read as one
    if ((at(i) == '?' || at(i) == '.') && sep(at(i + 1))) {
      std::string text = {'\\', '\\', p[i], '\\'};
      i += 2;
      size_t before = i;
      std::string_view first = nextName(p, i);
      if (first.empty()) return {text, before, true};
      text += first;
      // A drive (its root ends with the backslash), a share after UNC, or
      // a volume or device name.
      if (first.size() == 2 && letter(first[0]) && first[1] == ':') return {text + "\\", i, true};
      if (equalFold(first, "UNC")) appendNames(text, p, i, 2);
      return {text, i, true};
    }
    std::string text = "\\\\";
    appendNames(text, p, i, 2);  // the server and the share
    return {text, i, true};
  }
  if (letter(at(0)) && at(1) == ':') {
    if (sep(at(2))) return {std::string(p.substr(0, 2)) + "\\", 3, true};
    return {std::string(p.substr(0, 2)), 2, false};
  }
  if (sep(at(0))) return {"\\", 1, false};
  return {"", 0, false};
}

}  // namespace

std::string clean(std::string_view path) {
  Root root = rootOf(path);
  std::vector<std::string_view> parts;
  std::string_view rest = path.substr(std::min(root.length, path.size()));
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && !sep(rest[i])) continue;
    std::string_view part = rest.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (root.text.empty() || (!root.absolute && root.text != "\\"))
        parts.push_back(part);  // a relative path may climb
      continue;
    }
    parts.push_back(part);
  }
  std::string out = root.text;
  // A relative path whose first name has a colon would read as a drive.
  if (out.empty() && !parts.empty() && parts[0].find(':') != std::string_view::npos) out = ".\\";
  // Names follow a drive-relative root (C:) directly.
  bool glued = out.empty() || out.back() == '\\' || (!root.absolute && out.size() == 2 && out[1] == ':');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0 || !glued) out += '\\';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string systemName(std::string_view path) {
  constexpr size_t kLong = 248;  // beyond this a folder name may not fit MAX_PATH
  if (path.size() < kLong) return std::string(path);
  std::string c = clean(path);
  if (c.starts_with("\\\\?\\") || c.starts_with("\\\\.\\")) return c;
  if (c.size() >= 3 && letter(c[0]) && c[1] == ':' && c[2] == '\\') return "\\\\?\\" + c;
  if (c.starts_with("\\\\")) return "\\\\?\\UNC\\" + c.substr(2);
  return std::string(path);
}

std::string_view lastName(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos && path.size() >= 2 && letter(path[0]) && path[1] == ':') cut = 1;
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  return path;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  bool drive = out.size() == 2 && letter(out[0]) && out[1] == ':';  // C:name is relative to C:'s folder
  if (!out.empty() && !sep(out.back()) && !drive) out += '\\';
  out += name;
  return out;
}

}  // namespace velmora::selection::winpath
