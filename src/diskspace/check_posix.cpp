// Room on the volumes a restore will write to.
#include <optional>

#include "base/format.h"
#include "diskspace/diskspace.h"
#include "diskspace/tally.h"

namespace velmora::diskspace {

namespace {

// The absolute path with "//", "." and ".." collapsed; none when relative.
std::optional<std::string> clean(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::string out;
  for (auto n : cleanNames(path, '/')) (out += '/') += n;
  return out.empty() ? "/" : out;
}

std::string parent(const std::string& path) {
  size_t last = path.rfind('/');
  return last == 0 || last == std::string::npos ? "/" : path.substr(0, last);
}

}  // namespace

Result<std::vector<Usage>> Check(const std::vector<Need>& needs, const System& sys) {
  const PathRules rules{clean, parent};
  std::optional<std::vector<Mount>> mounts;  // read at the first need
  auto place = [&](const Need& need) -> Result<Place> {
    auto ancestor = existingAncestor(need.Path, rules, sys.lookup, sys.realPath);
    if (!ancestor) return fail(ancestor.error());
    if (!mounts) {
      auto text = sys.mountInfo();
      if (!text) return fail(errorf("no se pudo averiguar el volumen de %s: %w", need.Path, text.error()));
      mounts = parseMountInfo(*text);
    }
    auto where = locate(*mounts, *ancestor);
    if (!where)
      return fail(
          errorf("no se pudo averiguar el volumen de %s: %w", need.Path, Error("ningún punto de montaje la contiene")));
    // Measured through the folder itself: a mount point can be hidden.
    return Place{where->volume, *ancestor};
  };
  return tally(needs, place, sys.space);
}

}  // namespace velmora::diskspace
