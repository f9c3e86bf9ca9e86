/*
 * Turns a list of space needs into one total per volume, using callbacks for everything that
 * depends on the system. A caller's place function can use existingAncestor to climb from a wanted
 * path to a folder that exists, and then name its volume. tally calls place for each need, adds up
 * those that share a volume and asks for free space only when a volume is new. Errors come back as
 * results, and the first one discards the totals gathered so far.
 */
#include "diskspace/tally.h"

#include <algorithm>
#include <cstdint>

#include "base/format.h"
#include "base/oserror.h"

namespace velmora::diskspace {

// The names are views into the caller's buffer, which must outlive them. With '/' as separator,
// "a/../../b" gives just "b": the second ".." finds nothing to take off.
std::vector<std::string_view> cleanNames(std::string_view path, char sep) {
  std::vector<std::string_view> names;
  while (!path.empty()) {
    size_t end = path.find(sep);
    std::string_view name = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
  }
  return names;
}

Result<std::string> existingAncestor(const std::string& path, const PathRules& rules,
                                     const std::function<Error(const std::string&)>& lookup,
                                     const std::function<Result<std::string>(const std::string&)>& realPath) {
  auto cleaned = rules.clean(path);
  if (!cleaned) return fail(errorf("no se pudo leer %s: %w", path, Error("no es una ruta absoluta")));
  std::string p = *cleaned;
  for (;;) {
    Error err = lookup(p);
    if (!err) {
      auto real = realPath(p);
      return real ? *real : p;
    }
    if (!Is(err, ErrNotExist) && !Is(err, ErrPermission)) return fail(errorf("no se pudo leer %s: %w", p, err));
    std::string up = rules.parent(p);
    // A root that is its own parent is what ends the climb; a parent rule without that property
    // could loop forever.
    if (up == p) return fail(errorf("ningún ancestro de %s existe", p));
    p = std::move(up);
  }
}

Result<std::vector<Usage>> tally(const std::vector<Need>& needs, const std::function<Result<Place>(const Need&)>& place,
                                 const std::function<Result<Space>(const std::string&)>& space) {
  std::vector<Usage> out;
  for (const auto& need : needs) {
    auto where = place(need);
    if (!where) return fail(where.error());
    auto known = std::find_if(out.begin(), out.end(), [&](const Usage& u) { return u.Path == where->volume; });
    if (known != out.end()) {
      // On overflow the builtin stores the wrapped sum, so it is replaced by the nearest limit.
      // Both operands then have the same sign, so the sign of the new need tells which limit.
      if (__builtin_add_overflow(known->RequiredBytes, need.Bytes, &known->RequiredBytes))
        known->RequiredBytes = need.Bytes > 0 ? INT64_MAX : INT64_MIN;
      continue;
    }
    auto measured = space(where->measureAt);
    if (!measured) return fail(errorf("no se pudo medir el espacio libre de %s: %w", where->volume, measured.error()));
    Usage u;
    u.Path = where->volume;
    u.TotalBytes = measured->total;
    u.FreeBytes = measured->available;
    u.RequiredBytes = need.Bytes;
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace velmora::diskspace
