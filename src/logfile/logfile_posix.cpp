#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"
#include "logfile/platform.h"

namespace velmora::logfile {

Result<Appending> openAppending(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(osError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(osError("stat", path, errno));
  return Appending{std::move(fd), st.st_size};
}

Error writeAll(int fd, std::string_view block, const std::string& path, size_t& written) {
  written = 0;
  while (written < block.size()) {
    ssize_t n = ::write(fd, block.data() + written, block.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

// The number stays, only what it points at changes: a signal handler
// holding it never writes to a descriptor closed under it.
Error follow(Fd& signal, int fd, const std::string& path) {
  if (!signal) {
    signal = Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!signal) return osError("dup", path, errno);
  } else if (::dup3(fd, signal.get(), O_CLOEXEC) < 0) {
    return osError("dup", path, errno);
  }
  return {};
}

}  // namespace velmora::logfile
