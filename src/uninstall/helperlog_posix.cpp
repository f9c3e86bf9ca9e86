// The helper's log in the shared temporary folder, where any local user may
// have put something under its name first.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "uninstall/uninstall.h"

namespace velmora::uninstall {

namespace {

// Appends log lines to an open file.
class fileSink : public LogSink {
 public:
  explicit fileSink(Fd fd) : fd_(std::move(fd)) {}
  void write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(fd_.get(), line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  Fd fd_;
};

// The file at path when it is a plain file of this user's that nothing else
// links to. Opening never waits (a FIFO with no reader fails at once) and
// never follows a link.
Fd openOwn(const std::string& path, int extra) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return Fd();
  if (::fchmod(fd.get(), 0600) != 0) return Fd();
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Fd();
  return fd;
}

}  // namespace

std::shared_ptr<LogSink> OpenHelperLog(const std::string& tempDir, std::string& path) {
  path = tempDir + "/" + kHelperLog;
  if (Fd fd = openOwn(path, 0)) return std::make_shared<fileSink>(std::move(fd));
  std::string dir = tempDir + "/velmora-uninstall-log-XXXXXX";
  if (!::mkdtemp(dir.data())) return nullptr;
  path = dir + "/" + kHelperLog;
  if (Fd fd = openOwn(path, O_EXCL)) return std::make_shared<fileSink>(std::move(fd));
  return nullptr;
}

std::shared_ptr<LogSink> StderrLog() {
  return std::make_shared<fileSink>(Fd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)));
}

}  // namespace velmora::uninstall
