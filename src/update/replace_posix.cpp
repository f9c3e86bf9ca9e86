// Swapping executables where a running one can be replaced by renaming
// another file over it. Every step is on disk before the next, and each path
// only ever changes by a rename over it, so a crash at any point leaves a
// whole executable at each path: the old one or the new one, the other
// reachable through ".prev" (swap) or ".failed" (restore).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/oserror.h"
#include "update/internal.h"

namespace velmora::update {

namespace {

Error syncDirOf(const std::string& path) { return FileSystem::real().syncDir(parentDir(path)); }

Error renameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename", from, errno);
  return syncDirOf(to);
}

// A synced copy with the source's mode, for file systems without hard links.
Error copyFile(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return osError("open", from, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return osError("stat", from, errno);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return osError("open", to, errno);
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("read", from, errno);
    if (n == 0) break;
    if (Error e = FileSystem::real().writeAll(out.get(), std::string_view(buf, size_t(n)), to)) return e;
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return osError("chmod", to, errno);
  if (Error e = FileSystem::real().sync(out.get(), to)) return e;
  return FileSystem::real().close(out.release(), to);
}

bool exists(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

}  // namespace

Error replace(const replacement& r) {
  const std::string prev = r.current + ".prev";
  if (::link(r.current.c_str(), prev.c_str()) != 0) {
    if (Error e = copyFile(r.current, prev)) {
      ::unlink(prev.c_str());
      return e;
    }
  }
  if (Error e = syncDirOf(prev)) return e;
  return renameDurably(r.staged, r.current);
}

Error restore(const std::string& path) {
  const std::string prev = path + ".prev", failed = path + ".failed";
  struct stat p {
  }, c{};
  if (!exists(prev, p)) return {};
  if (exists(path, c) && p.st_dev == c.st_dev && p.st_ino == c.st_ino) {
    // The swap never happened: the link is all there is to undo.
    if (::unlink(prev.c_str()) != 0) return osError("remove", prev, errno);
    return syncDirOf(prev);
  }
  if (exists(path, c)) {
    // The failed file is kept under a second name while it stays at path, so
    // that the path is never empty: the rename below replaces it in one step.
    if (::unlink(failed.c_str()) != 0 && errno != ENOENT) return osError("remove", failed, errno);
    if (::link(path.c_str(), failed.c_str()) != 0) {
      if (Error e = copyFile(path, failed)) {
        ::unlink(failed.c_str());
        return e;
      }
    }
    if (Error e = syncDirOf(failed)) return e;
  }
  return renameDurably(prev, path);
}

}  // namespace velmora::update
