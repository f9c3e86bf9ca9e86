#include "selection/winpath.h"

#include <algorithm>
#include <vector>

namespace velmora::selection::winpath {
namespace {

bool sep(char c) { return c == '\\' || c == '/'; }
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct Root {
  std::string text;       // with backslashes
  size_t length = 0;      // of the path it came from
  bool absolute = false;  // a drive with its separator, a share or a prefixed form
};

// Up to `count` names after `from`, each ended by a separator or the end.
size_t names(std::string_view p, size_t from, int count) {
  size_t at = from;
  for (int i = 0; i < count && at < p.size(); ++i) {
    while (at < p.size() && !sep(p[at])) ++at;
    if (i + 1 < count && at < p.size()) ++at;
  }
  return at;
}

std::string backslashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

Root rootOf(std::string_view p) {
  auto at = [&](size_t i) { return i < p.size() ? p[i] : '\0'; };
  if (sep(at(0)) && sep(at(1))) {
    if ((at(2) == '?' || at(2) == '.') && sep(at(3))) {
      std::string_view rest = p.substr(4);
      size_t end;
      if (rest.size() >= 3 && (rest[0] == 'U' || rest[0] == 'u') && (rest[1] == 'N' || rest[1] == 'n') &&
          (rest[2] == 'C' || rest[2] == 'c') && (rest.size() == 3 || sep(rest[3])))
        end = names(p, 8, 2);  // \\?\UNC\server\share
      else if (rest.size() >= 2 && letter(rest[0]) && rest[1] == ':')
        end = 6;  // \\?\C:
      else
        end = names(p, 4, 1);  // \\?\Volume{...}, \\.\device
      return {backslashed(p.substr(0, end)) + "\\", std::min(end + 1, p.size()), true};
    }
    size_t end = names(p, 2, 2);  // \\server\share
    return {backslashed(p.substr(0, end)), end, true};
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
  bool glued = out.empty() || out.back() == '\\' || out.back() == ':';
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
  if (!out.empty() && out.back() != '\\' && out.back() != '/' && !(out.size() == 2 && out[1] == ':')) out += '\\';
  out += name;
  return out;
}

}  // namespace velmora::selection::winpath
