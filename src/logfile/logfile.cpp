/*
 * Appends records to a file and moves it aside once the next record would pass the limit. Open and
 * Write share File::open, which makes the folder, opens the file, redirects the signal descriptor
 * and takes over the size already on disk.
 */
#include "logfile/logfile.h"

#include <tuple>

#include "base/files.h"
#include "logfile/platform.h"

namespace velmora::logfile {

std::string Previous(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: /a.b/agent gives /a.b/agent.1.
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

// Takes no lock: it runs before the File is shared, or from Write, which already holds mu_.
Error File::open() {
  if (Error e = FileSystem::real().makeDirs(parentDir(path_), 0700)) return e;
  auto file = openAppending(path_);
  if (!file) return file.error();
  if (Error e = follow(signal_, file->fd.get(), path_)) return e;
  fd_ = std::move(file->fd);
  size_ = file->size;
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
    FileSystem& fs = FileSystem::real();
    // release() empties fd_ first, so if open() fails the next write tries again. A failed rename
    // is ignored and logging goes on in the same file.
    if (!fs.close(fd_.release(), path_)) std::ignore = fs.rename(path_, Previous(path_));
    if (Error e = open()) return {0, e};
  }
  size_t written = 0;
  Error err = writeAll(fd_.get(), block, path_, written);
  // Counts partial writes too.
  size_ += static_cast<int64_t>(written);
  return {written, err};
}

Error File::Close() {
  std::lock_guard l(mu_);
  if (closed_) return Error("invalid argument");
  closed_ = true;
  signal_.reset();
  if (!fd_) return {};
  return FileSystem::real().close(fd_.release(), path_);
}

}  // namespace velmora::logfile
