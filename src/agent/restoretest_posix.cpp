/*
 * Supplies the POSIX side of the restore test: a file's SHA-256, read through a descriptor in
 * pieces of up to 64 KiB, and the place of a restored copy below its folder.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/restoretest.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/oserror.h"

namespace velmora::agent {

Result<std::string> fileHash(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(osError("open", path, errno));
  Sha256 hash;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("read", path, errno));
    // Zero means end of file; an empty file gets here without any update and yields the hash of no
    // bytes.
    if (n == 0) return hash.hex();
    hash.update(std::string_view(buf, static_cast<size_t>(n)));
  }
}

// Snapshots made here hold absolute paths: the copy lies below the folder.
std::string restoredCopy(const std::string& dir, const std::string& path) { return joinPath(dir, path); }

}  // namespace velmora::agent
