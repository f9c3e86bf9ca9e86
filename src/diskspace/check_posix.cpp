// Room on the volumes a restore will write to.
#include <algorithm>

#include "base/format.h"
#include "base/oserror.h"
#include "diskspace/diskspace.h"

namespace velmora::diskspace {

namespace {

// The absolute path with "//", "." and ".." collapsed; none when relative.
std::optional<std::string> clean(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> names;
  while (!path.empty()) {
    size_t end = path.find('/');
    std::string_view name = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
  }
  std::string out;
  for (auto n : names) (out += '/') += n;
  return out.empty() ? "/" : out;
}

std::string parent(const std::string& path) {
  size_t last = path.rfind('/');
  return last == 0 || last == std::string::npos ? "/" : path.substr(0, last);
}

// The deepest folder of the path that exists, links evaluated (unchanged
// when that fails).
Result<std::string> existingAncestor(const std::string& path, const System& sys) {
  auto cleaned = clean(path);
  if (!cleaned) return fail(errorf("no se pudo leer %s: %w", path, Error("no es una ruta absoluta")));
  std::string p = *cleaned;
  for (;;) {
    Error err = sys.lookup(p);
    if (!err) {
      auto real = sys.realPath(p);
      return real ? *real : p;
    }
    if (!Is(err, ErrNotExist) && !Is(err, ErrPermission)) return fail(errorf("no se pudo leer %s: %w", p, err));
    std::string up = parent(p);
    if (up == p) return fail(errorf("ningún ancestro de %s existe", p));
    p = std::move(up);
  }
}

}  // namespace

Result<std::vector<Usage>> Check(const std::vector<Need>& needs, const System& sys) {
  std::vector<Usage> out;
  std::optional<std::vector<Mount>> mounts;  // read at the first need
  for (const auto& need : needs) {
    auto ancestor = existingAncestor(need.Path, sys);
    if (!ancestor) return fail(ancestor.error());
    if (!mounts) {
      auto text = sys.mountInfo();
      if (!text) return fail(errorf("no se pudo averiguar el volumen de %s: %w", need.Path, text.error()));
      mounts = parseMountInfo(*text);
    }
    auto where = locate(*mounts, *ancestor);
    if (!where)
      return fail(errorf("no se pudo averiguar el volumen de %s: %w", need.Path,
                         Error("ningún punto de montaje la contiene")));
    auto known = std::find_if(out.begin(), out.end(), [&](const Usage& u) { return u.Path == where->volume; });
    if (known != out.end()) {
      if (__builtin_add_overflow(known->RequiredBytes, need.Bytes, &known->RequiredBytes))
        known->RequiredBytes = need.Bytes > 0 ? INT64_MAX : INT64_MIN;
      continue;
    }
    // Measured through the folder itself: a mount point can be hidden.
    auto space = sys.space(*ancestor);
    if (!space) return fail(errorf("no se pudo medir el espacio libre de %s: %w", where->volume, space.error()));
    Usage u;
    u.Path = where->volume;
    u.TotalBytes = space->total;
    u.FreeBytes = space->available;
    u.RequiredBytes = need.Bytes;
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace velmora::diskspace
