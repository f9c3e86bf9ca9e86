#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/oserror.h"
#include "uninstall/launch.h"

namespace velmora::uninstall {

Result<std::string> makeHelperDir(const std::string& parent) {
  std::string pattern = parent + "/velmora-uninstall-XXXXXX";
  if (!::mkdtemp(pattern.data())) return fail(osError("mkdtemp", pattern, errno));
  return pattern;
}

// Created for it alone (0700).
Error copyExe(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return osError("open", from, errno);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out) return osError("open", to, errno);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("read", from, errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return osError("write", to, errno);
      done += w;
    }
  }
  if (::close(out.release()) != 0) return osError("close", to, errno);
  return {};
}

int currentPid() { return ::getpid(); }

}  // namespace velmora::uninstall
