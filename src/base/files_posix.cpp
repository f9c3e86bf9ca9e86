/*
 * Carries out the file steps with POSIX system calls and turns their failures into errors that
 * name the step, the path and errno. For an atomic replacement, createTemp takes a name from
 * randomHex and returns a descriptor, which goes through writeAll, sync and close before the path
 * goes to rename and the folder to syncDir. The caller must keep that order, since no step checks
 * that the earlier ones ran.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/fd.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/strings.h"

namespace velmora {

// Recurses upwards until it meets an existing folder, then creates the missing ones on the way
// back: with only /a present, /a/b/c makes /a/b first.
Error FileSystem::makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentDir(dir);
  if (!parent.empty() && parent != dir)
    if (Error e = makeDirs(parent, mode)) return e;
  // Another process may create the folder between the stat above and this call, so EEXIST is not a
  // failure.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return osError("mkdir", dir, errno);
  return {};
}

Result<int> FileSystem::createTemp(const std::string& dir, const std::string& prefix, mode_t mode, std::string& path) {
  for (int attempt = 0; attempt < 100; attempt++) {
    auto suffix = randomHex(5);
    if (!suffix) return fail(suffix.error());
    path = joinPath(dir, prefix + *suffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // open clears the umask's bits from mode, so fchmod asks for the full mode again.
    if (fd >= 0) {
      ::fchmod(fd, mode);
      return fd;
    }
    if (errno != EEXIST) {
      Error e = osError("open", path, errno);
      path.clear();
      return fail(e);
    }
  }
  path.clear();
  return fail(osError("open", joinPath(dir, prefix + "*"), EEXIST));
}

Error FileSystem::writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop goes on with the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error FileSystem::sync(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return osError("fsync", path, errno);
  return {};
}

Error FileSystem::close(int fd, const std::string& path) {
  if (::close(fd) != 0) return osError("close", path, errno);
  return {};
}

Error FileSystem::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename", from + " " + to, errno);
  return {};
}

Error FileSystem::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return osError("remove", path, errno);
  return {};
}

Error FileSystem::syncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return osError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return osError("fsync", dir, errno);
  return {};
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(osError("open", path, errno));
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Asks for no more than the limit still allows; the caller gets no sign that the file went on
    // after it.
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> randomHex(size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop fills the rest from offset got.
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(osError("getrandom", "", errno));
    }
    got += static_cast<size_t>(r);
  }
  return hexLower(bytes);
}

Result<TempFolder> TempFolder::make(const std::string& parent, const std::string& prefix) {
  std::string pattern = joinPath(parent, prefix + "XXXXXX");
  // mkdtemp replaces the six X characters in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(osError("mkdtemp", pattern, errno));
  return TempFolder(std::move(pattern));
}

TempFolder::~TempFolder() {
  std::error_code ec;  // nothing to do about a folder that will not go
  // A moved-from TempFolder has an empty path, so the folder is deleted once, by its last owner.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace velmora
