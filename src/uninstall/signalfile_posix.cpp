#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/oserror.h"
#include "uninstall/signalfile.h"

namespace velmora::uninstall {

Error writeSignalFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return osError("open", path, errno);
  if (::fsync(fd.get()) != 0) return osError("fsync", path, errno);
  return {};
}

}  // namespace velmora::uninstall
