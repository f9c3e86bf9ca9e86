/*
 * Hands a folder to the running user and group, then closes it to others, stopping at the first
 * failure.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/oserror.h"
#include "fsperm/fsperm.h"

namespace velmora::fsperm {

Error RestrictDir(const std::string& dir) {
  auto restrictErr = [&](const char* op, int e) {
    return errorf("restringiendo los permisos de %s: %w", dir, osError(op, dir, e));
  };
  // Ownership first: without privileges, chmod works only on a folder the caller owns.
  if (::chown(dir.c_str(), ::geteuid(), ::getegid()) != 0) return restrictErr("chown", errno);
  if (::chmod(dir.c_str(), 0700) != 0) return restrictErr("chmod", errno);
  return {};
}

}  // namespace velmora::fsperm
