/*
 * Passes mode 0700 to open and mkdir, so what they newly create is closed to group and others, and
 * turns a failure's errno into an Error.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/oserror.h"
#include "update/internal.h"

namespace velmora::update {

Result<Fd> createPrivateFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
  if (!fd) return fail(osError("open", path, errno));
  return fd;
}

Error makePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return osError("mkdir", path, errno);
  return {};
}

}  // namespace velmora::update
