#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "base/fd.h"
#include "base/files.h"
#include "base/oserror.h"
#include "browse/browse.h"
#include "browse/folders.h"
#include "diskspace/diskspace.h"

namespace velmora::browse {

namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

// File systems of container layers: local, but nothing a person picks.
const std::set<std::string, std::less<>> kLayers = {"overlay", "aufs"};

// Takes over fd; closed on failure too.
DirPtr openDir(Fd fd) {
  DIR* d = ::fdopendir(fd.get());
  if (d) std::ignore = fd.release();
  return DirPtr(d);
}

bool dotOrDotDot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// The type of an entry, asking the system only when the folder did not say.
unsigned char entryType(int dirfd, const char* name, unsigned char type) {
  if (type != DT_UNKNOWN) return type;
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return IFTODT(st.st_mode);
}

Kind kindOf(unsigned char t) {
  switch (t) {
    case DT_LNK:
      return Kind::link;
    case DT_DIR:
      return Kind::dir;
    case DT_REG:
      return Kind::file;
    default:
      return Kind::other;
  }
}

// The path the system knows an open folder by, links resolved; `written`
// when it cannot say.
std::string resolvedPath(int fd, const std::string& written) {
  std::string buf(4096, '\0');
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
  if (n > 0 && static_cast<size_t>(n) < buf.size() && buf[0] == '/') {
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(written.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : written;
}

std::string joinRaw(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// Whether a folder holds an entry that counts, read straight from the
// system in batches of at least kProbeBatch entries.
Probe probeAt(int parentfd, const std::string& name, bool files) {
  Fd fd(::openat(parentfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  auto failure = [](int err) { return err == EACCES || err == EPERM ? Probe::denied : Probe::failed; };
  if (!fd) return failure(errno);
  alignas(8) char buf[kProbeBatch * sizeof(dirent64)];
  for (;;) {
    ssize_t n = ::getdents64(fd.get(), buf, sizeof buf);
    if (n < 0) return failure(errno);
    if (n == 0) return Probe::empty;
    for (ssize_t at = 0; at < n;) {
      unsigned short reclen = 0;
      std::memcpy(&reclen, buf + at + offsetof(dirent64, d_reclen), sizeof reclen);
      if (reclen == 0) return Probe::failed;
      const char* entryName = buf + at + offsetof(dirent64, d_name);
      const auto type = static_cast<unsigned char>(buf[at + offsetof(dirent64, d_type)]);
      at += reclen;
      if (dotOrDotDot(entryName)) continue;
      if (files) return Probe::found;
      unsigned char t = entryType(fd.get(), entryName, type);
      if (t == DT_DIR || t == DT_LNK) return Probe::found;
    }
  }
}

class PosixFolder : public Folder {
 public:
  PosixFolder(DirPtr dir, std::string resolved, const Mounts& mounts)
      : dir_(std::move(dir)), fd_(::dirfd(dir_.get())), resolved_(std::move(resolved)), mounts_(mounts) {}

  Read read(Names& names) override {
    for (size_t n = 0; n < kReadBatch; ++n) {
      errno = 0;
      const dirent* d = ::readdir(dir_.get());
      if (!d) return errno == 0 ? Read::end : Read::failed;
      if (dotOrDotDot(d->d_name)) continue;
      names.offer(d->d_name, kindOf(entryType(fd_, d->d_name, d->d_type)));
    }
    return Read::more;
  }

  std::optional<FileStatus> status(std::string_view name) override {
    struct stat st {};
    if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return FileStatus{st.st_size,
                      Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  }

  std::string linkTarget(std::string_view name) override {
    std::string buf(4096, '\0');
    ssize_t n = ::readlinkat(fd_, std::string(name).c_str(), buf.data(), buf.size());
    if (n < 0) return "";
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // By the folder's resolved path: the mount table knows no links.
  std::vector<std::string> mountFlags(std::string_view name) override {
    const MountPoint* m = mounts_.find(joinRaw(resolved_, name));
    if (!m) return {};
    return m->network ? std::vector<std::string>{"mount", "network"} : std::vector<std::string>{"mount"};
  }

  Probe probe(std::string_view name, bool files) override { return probeAt(fd_, std::string(name), files); }

 private:
  DirPtr dir_;
  int fd_;
  std::string resolved_;
  const Mounts& mounts_;
};

api::BrowseListing openFailure(const std::string& path, int err) {
  std::string text = osError("open", path, err).text();
  if (err == ENOENT || err == ENOTDIR) return failed(path, "not_found", text);
  if (err == EACCES || err == EPERM) return failed(path, "permission_denied", text);
  return failed(path, "unknown", text);
}

// A file bind-mounted from a disk (as containers get /etc/hosts) is no root.
// Network mounts are not looked at: a dead share would hold the listing.
bool offeredAsRoot(const MountPoint& m) {
  if (!m.root) return false;
  if (m.network) return true;
  struct stat st {};
  return ::stat(m.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
}

api::BrowseListing listRoots(const Mounts& mounts) {
  api::BrowseListing out;
  std::vector<api::BrowseEntry> entries;
  for (const MountPoint& m : mounts.points) {
    if (!offeredAsRoot(m)) continue;
    api::BrowseEntry e{m.path, m.path, "dir"};
    e.Flags = m.network ? std::vector<std::string>{"mount", "network"} : std::vector<std::string>{"mount"};
    entries.push_back(std::move(e));
  }
  if (std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.Path == "/"; }))
    entries.insert(entries.begin(), api::BrowseEntry{"/", "/", "dir", 0, {}, {}, {"mount"}, {}});
  out.Entries = std::move(entries);
  return out;
}

}  // namespace

const MountPoint* Mounts::find(std::string_view path) const {
  auto at = std::lower_bound(points.begin(), points.end(), path,
                             [](const MountPoint& m, std::string_view p) { return m.path < p; });
  return at != points.end() && at->path == path ? &*at : nullptr;
}

Mounts mountsFrom(std::string_view mountInfo) {
  Mounts out;
  for (const auto& m : diskspace::parseMountInfo(mountInfo)) {
    if (m.mountPoint.empty()) continue;
    bool network = diskspace::isNetwork(m);
    bool root = network || (diskspace::isLocal(m) && !kLayers.contains(m.fsType));
    auto at = std::lower_bound(out.points.begin(), out.points.end(), m.mountPoint,
                               [](const MountPoint& p, const std::string& path) { return p.path < path; });
    // A later mount on the same point hides the earlier one.
    if (at != out.points.end() && at->path == m.mountPoint)
      *at = {m.mountPoint, network, root};
    else
      out.points.insert(at, {m.mountPoint, network, root});
  }
  return out;
}

Mounts systemMounts() {
  auto text = readFile("/proc/self/mountinfo", 16 << 20);
  return text ? mountsFrom(*text) : Mounts{};
}

api::BrowseListing listFolder(const api::BrowseRequest& req, const Mounts& mounts, Split* split) {
  if (req.Path.empty()) return listRoots(mounts);
  if (!req.Path.starts_with('/') || req.Path.find('\0') != std::string::npos)
    return failed(req.Path, "invalid_path", "la ruta tiene que ser absoluta");
  const std::string path = cleanPath(req.Path);

  // O_DIRECTORY: a device or a FIFO is never opened, only looked at.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    struct stat st {};
    if (err != ENOTDIR) return openFailure(path, err);
    if (::stat(path.c_str(), &st) != 0) return openFailure(path, errno);
    return failed(path, "not_a_directory", "no es una carpeta");
  }
  const std::string resolved = resolvedPath(fd.get(), path);
  DirPtr dir = openDir(std::move(fd));
  if (!dir) return openFailure(path, errno);
  PosixFolder folder(std::move(dir), resolved, mounts);
  return listOpened(folder, path, req.Files, split);
}

api::BrowseListing listSystem(const api::BrowseRequest& req, Split* split) {
  return listFolder(req, systemMounts(), split);
}

}  // namespace velmora::browse
