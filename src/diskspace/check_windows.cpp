// Room on the volumes a restore will write to.
#include <algorithm>
#include <cctype>
#include <optional>

#include "base/format.h"
#include "diskspace/diskspace.h"
#include "diskspace/tally.h"

namespace velmora::diskspace {

namespace {

// The root of an absolute path with backslashes: "C:\" or "\\srv\sh\"
// (its length), none for anything else.
std::optional<size_t> rootLength(std::string_view p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '\\') return 3;
  if (!p.starts_with("\\\\")) return std::nullopt;
  size_t server = p.find('\\', 2);
  if (server == std::string_view::npos || server == 2) return std::nullopt;
  size_t share = p.find('\\', server + 1);
  if (share == server + 1) return std::nullopt;
  return share == std::string_view::npos ? p.size() : share + 1;
}

// "/" taken as "\", doubled separators, "." and ".." collapsed below the
// root. The drive letter in capitals, as the system names volumes: c:\x and
// C:\y must fall on one volume.
std::optional<std::string> clean(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  auto root = rootLength(p);
  if (!root) return std::nullopt;
  if (p[1] == ':') p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
  std::string out = p.substr(0, *root);
  if (!out.ends_with('\\')) out += '\\';
  auto names = cleanNames(std::string_view(p).substr(*root), '\\');
  for (size_t i = 0; i < names.size(); ++i) (out += i ? "\\" : "") += names[i];
  return out;
}

// A cleaned path's folder above; the root ends in a backslash and is its own.
std::string parent(const std::string& path) {
  if (path.ends_with('\\')) return path;
  size_t last = path.rfind('\\');
  std::string up = path.substr(0, last);
  return rootLength(up + '\\') == up.size() + 1 ? up + '\\' : up;
}

}  // namespace

Result<std::vector<Usage>> Check(const std::vector<Need>& needs, const System& sys) {
  const PathRules rules{clean, parent};
  auto place = [&](const Need& need) -> Result<Place> {
    auto ancestor = existingAncestor(need.Path, rules, sys.lookup, sys.realPath);
    if (!ancestor) return fail(ancestor.error());
    auto volume = sys.volumePath(*ancestor);
    if (!volume) return fail(errorf("no se pudo averiguar el volumen de %s: %w", need.Path, volume.error()));
    return Place{*volume, *volume};
  };
  return tally(needs, place, sys.space);
}

}  // namespace velmora::diskspace
