// Windows lets a running executable be renamed but not replaced: the swap
// there is not written yet, and this build says so instead of pretending.
#include "base/files.h"
#include "base/format.h"
#include "update/internal.h"

namespace velmora::update {

namespace {

const Error errNoSwap("este agente no sabe reemplazar sus binarios en Windows");

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(utf8Path(path), ec));
}

}  // namespace

Error replace(const replacement& r) { return errorf("%s: %w", r.current, errNoSwap); }

Error restore(const std::string& path) {
  if (!exists(path + ".prev")) return {};
  return errorf("%s: %w", path, errNoSwap);
}

}  // namespace velmora::update
