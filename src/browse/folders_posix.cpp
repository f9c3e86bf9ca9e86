#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

using Clock = std::chrono::steady_clock;
struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

// File systems of container layers: local, but nothing a person picks.
const std::set<std::string, std::less<>> kLayers = {"overlay", "aufs"};

struct Entry {
  api::BrowseEntry out;
  std::string raw;  // the name as the system spells it
};

// Takes over fd; closed on failure too.
DirPtr openDir(Fd fd) {
  DIR* d = ::fdopendir(fd.get());
  if (d) std::ignore = fd.release();
  return DirPtr(d);
}

std::string join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

void addFlag(api::BrowseEntry& e, const std::string& flag) {
  auto at = std::lower_bound(e.Flags.begin(), e.Flags.end(), flag);
  if (at == e.Flags.end() || *at != flag) e.Flags.insert(at, flag);
}

bool hasFlag(const api::BrowseEntry& e, std::string_view flag) {
  return std::find(e.Flags.begin(), e.Flags.end(), flag) != e.Flags.end();
}

// The type of an entry, asking the system only when the folder did not say.
unsigned char entryType(int dirfd, const dirent& d) {
  if (d.d_type != DT_UNKNOWN) return d.d_type;
  struct stat st {};
  if (::fstatat(dirfd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return IFTODT(st.st_mode);
}

std::string typeName(unsigned char t) {
  switch (t) {
    case DT_LNK:
      return "link";
    case DT_DIR:
      return "dir";
    case DT_REG:
      return "file";
    default:
      return "other";
  }
}

std::string linkTarget(int dirfd, const char* name) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
  if (n < 0) return "";
  buf.resize(static_cast<size_t>(n));
  return validUTF8(buf);
}

// What sorting needs: the name and the type. The rest is looked up only for
// the entries that are sent (describe).
std::optional<Entry> makeEntry(int dirfd, const dirent& d, bool files) {
  Entry e{{}, std::string(d.d_name)};
  e.out.Type = typeName(entryType(dirfd, d));
  if (!files && e.out.Type != "dir" && e.out.Type != "link") return std::nullopt;
  e.out.Name = validUTF8(e.raw);
  return e;
}

void describe(int dirfd, const std::string& dir, Entry& e, const Mounts& mounts) {
  api::BrowseEntry& out = e.out;
  const char* raw = e.raw.c_str();
  out.Path = join(dir, out.Name);
  if (out.Name != e.raw) addFlag(out, "invalid-name");
  if (e.raw.starts_with('.')) addFlag(out, "hidden");
  if (out.Type == "link") out.Target = linkTarget(dirfd, raw);
  if (out.Type == "dir") {
    if (const MountPoint* m = mounts.find(join(dir, e.raw))) {
      addFlag(out, "mount");
      if (m->network) addFlag(out, "network");
    }
  }
  if (out.Type == "file") {
    struct stat st {};
    if (::fstatat(dirfd, raw, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      out.Size = st.st_size;
      out.ModTime = Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    }
  }
}

bool dotOrDotDot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Reads the folder; false when a read error cut it short.
bool readEntries(DIR* dir, bool files, std::vector<Entry>& out) {
  const int fd = ::dirfd(dir);
  for (size_t read = 0;; ++read) {
    if (read % kReadBatch == 0 && out.size() >= kMaxRead) return true;
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) return errno == 0;
    if (dotOrDotDot(d->d_name)) continue;
    if (auto e = makeEntry(fd, *d, files)) out.push_back(std::move(*e));
  }
}

bool folderFirst(const api::BrowseEntry& e) { return e.Type == "dir" || e.Type == "link"; }

void sortEntries(std::vector<Entry>& entries) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(foldCase(entries[i].out.Name), i);
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto &ea = entries[a].out, &eb = entries[b].out;
    if (folderFirst(ea) != folderFirst(eb)) return folderFirst(ea);
    if (keys[a].first != keys[b].first) return keys[a].first < keys[b].first;
    return ea.Name < eb.Name;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

// Whether the folder holds an entry that counts; an errno when it cannot be read.
std::pair<bool, int> hasChildren(int parentfd, const std::string& name, bool files) {
  Fd fd(::openat(parentfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {false, errno};
  DirPtr dir = openDir(std::move(fd));
  if (!dir) return {false, errno};
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (!d) return {false, errno};
    if (dotOrDotDot(d->d_name)) continue;
    if (files) return {true, 0};
    unsigned char t = entryType(::dirfd(dir.get()), *d);
    if (t == DT_DIR || t == DT_LNK) return {true, 0};
  }
}

void probe(int dirfd, std::vector<Entry>& entries, bool files) {
  const auto deadline = Clock::now() + kProbeTime;
  for (Entry& e : entries) {
    api::BrowseEntry& out = e.out;
    if (out.Type != "dir") continue;
    if (hasFlag(out, "mount") || hasFlag(out, "network") || hasFlag(out, "cloud") || hasFlag(out, "invalid-name"))
      continue;
    if (Clock::now() >= deadline) return;
    auto [found, err] = hasChildren(dirfd, e.raw, files);
    if (err == EACCES || err == EPERM)
      addFlag(out, "unreadable");
    else if (err == 0)
      out.HasChildren = found;
  }
}

api::BrowseListing openFailure(const std::string& path, int err) {
  std::string text = osError("open", path, err).text();
  if (err == ENOENT || err == ENOTDIR) return failed(path, "not_found", text);
  if (err == EACCES || err == EPERM) return failed(path, "permission_denied", text);
  return failed(path, "unknown", text);
}

api::BrowseListing listRoots(const Mounts& mounts) {
  api::BrowseListing out;
  std::vector<api::BrowseEntry> entries;
  for (const MountPoint& m : mounts.points) {
    if (!m.root) continue;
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
  DirPtr dir = openDir(std::move(fd));
  if (!dir) return openFailure(path, errno);

  Split times;
  auto lap = [at = Clock::now()](Duration& d) mutable {
    auto now = Clock::now();
    d = now - at;
    at = now;
  };
  std::vector<Entry> entries;
  bool complete = readEntries(dir.get(), req.Files, entries);
  lap(times.read);
  sortEntries(entries);
  api::BrowseListing out;
  out.Path = path;
  out.Truncated = !complete || entries.size() > kMaxEntries;
  if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
  lap(times.sort);
  for (Entry& e : entries) describe(::dirfd(dir.get()), path, e, mounts);
  lap(times.describe);
  probe(::dirfd(dir.get()), entries, req.Files);
  lap(times.probe);
  if (split) *split = times;
  std::vector<api::BrowseEntry> list;
  list.reserve(entries.size());
  for (Entry& e : entries) list.push_back(std::move(e.out));
  out.Entries = std::move(list);
  return out;
}

}  // namespace velmora::browse
