#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/oserror.h"
#include "diskspace/diskspace.h"
#include "restrict/restrict.h"

namespace velmora::restrict {

const Rules& systemRules() { return posixRules(); }

// Links are followed by realpath; a bind mount's second name is then turned
// into the first through the mount table (unchanged when it can't be read).
Result<std::string> resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fail(osError("realpath", path, errno));
  std::string out(real.get());
  auto table = diskspace::realSystem().mountInfo();
  if (!table) return out;
  auto where = diskspace::locate(diskspace::parseMountInfo(*table), out);
  return where ? where->path : out;
}

}  // namespace velmora::restrict
