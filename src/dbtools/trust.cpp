// The walk from the tools folder down to a tool; each step is judged by the
// system's own rules (trust_posix.cpp, trust_windows.cpp).
#include "dbtools/trust.h"

#include "base/format.h"
#include "dbtools/dbtools.h"
#include "dbtools/paths.h"

namespace velmora::dbtools {

Error CheckTool(const std::string& dir, const std::string& path) {
  std::filesystem::path root = fsPath(dir).lexically_normal();
  std::filesystem::path rel = fsPath(path).lexically_normal().lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return errorf("%s no está dentro de %s", path, dir);
  std::filesystem::path at = root;
  if (Error e = checkEntry(utf8(at))) return e;
  for (const auto& part : rel) {
    at /= part;
    if (Error e = checkEntry(utf8(at))) return e;
  }
  return {};
}

}  // namespace velmora::dbtools
