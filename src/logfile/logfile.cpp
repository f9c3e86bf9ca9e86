#include "logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/oserror.h"

namespace velmora::logfile {

std::string Previous(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return path + ".1";
  return path.substr(0, dot) + ".1" + path.substr(dot);
}

Result<std::unique_ptr<File>> Open(const std::string& path, int64_t limit) {
  std::unique_ptr<File> f(new File());
  f->path_ = path;
  f->limit_ = limit;
  if (Error e = f->open()) return fail(e);
  return f;
}

Error File::open() {
  if (Error e = FileSystem::real().makeDirs(parentDir(path_), 0700)) return e;
  Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return osError("open", path_, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return osError("stat", path_, errno);
  // The number stays, only what it points at changes: a signal handler
  // holding it never writes to a descriptor closed under it.
  if (!signal_) {
    signal_ = Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!signal_) return osError("dup", path_, errno);
  } else if (::dup3(fd.get(), signal_.get(), O_CLOEXEC) < 0) {
    return osError("dup", path_, errno);
  }
  fd_ = std::move(fd);
  size_ = st.st_size;
  return {};
}

std::pair<size_t, Error> File::Write(std::string_view block) {
  std::lock_guard l(mu_);
  if (closed_) return {0, Error("invalid argument")};
  // A reopen that failed (folder gone, disk full) is tried again by every
  // later write, so the log comes back once the cause is gone.
  if (!fd_) {
    if (Error e = open()) return {0, e};
  }
  if (size_ > 0 && size_ + static_cast<int64_t>(block.size()) > limit_) {
    if (::close(fd_.release()) == 0) ::rename(path_.c_str(), Previous(path_).c_str());
    if (Error e = open()) return {0, e};
  }
  size_t written = 0;
  while (written < block.size()) {
    ssize_t n = ::write(fd_.get(), block.data() + written, block.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      size_ += static_cast<int64_t>(written);
      return {written, osError("write", path_, errno)};
    }
    written += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(written);
  return {written, {}};
}

Error File::Close() {
  std::lock_guard l(mu_);
  if (closed_) return Error("invalid argument");
  closed_ = true;
  signal_.reset();
  if (!fd_) return {};
  if (::close(fd_.release()) != 0) return osError("close", path_, errno);
  return {};
}

}  // namespace velmora::logfile
