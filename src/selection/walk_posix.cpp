/*
 * Lists folders and reads kinds and modification times through POSIX calls, and holds the path
 * text helpers the walk uses. A folder is opened from a path or from inside another open one; both
 * ways end in one step that turns the descriptor into a stream, which later listing, lookups and
 * child opens all share. Kinds come cheaply from the listing, while times need a separate stat.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/fd.h"
#include "base/strings.h"
#include "selection/walk.h"

namespace velmora::selection {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

Info infoOf(const struct stat& st) {
  Info info;
  if (S_ISDIR(st.st_mode))
    info.kind = Kind::folder;
  else if (S_ISREG(st.st_mode))
    info.kind = Kind::file;
  else if (S_ISLNK(st.st_mode))
    info.kind = Kind::link;
  else
    info.kind = Kind::other;
  info.mtime = Time(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
  return info;
}

// Some file systems leave the type out, so `unknown` stays apart from `other` (sockets, pipes,
// devices) and tells the caller to ask stat.
Kind kindOf(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return Kind::folder;
    case DT_REG:
      return Kind::file;
    case DT_LNK:
      return Kind::link;
    case DT_UNKNOWN:
      return Kind::unknown;
    default:
      return Kind::other;
  }
}

}  // namespace

// The folder stream owns the descriptor; names are opened relative to it.
struct Folder::Impl {
  std::unique_ptr<DIR, int (*)(DIR*)> dir{nullptr, ::closedir};

  // Ownership moves only once fdopendir has succeeded: on failure the descriptor still belongs to
  // `fd`, and on success two owners would close it twice.
  static std::optional<Folder> adopt(Fd fd) {
    if (!fd) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->dir.reset(::fdopendir(fd.get()));
    if (!impl->dir) return std::nullopt;
    (void)fd.release();  // the folder stream closes it now
    return Folder(std::move(impl));
  }
};

Folder::Folder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Folder::Folder(Folder&&) noexcept = default;
Folder& Folder::operator=(Folder&&) noexcept = default;
Folder::~Folder() = default;

std::optional<Folder> Folder::open(const std::string& path) {
  return Impl::adopt(Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)));
}

std::optional<Folder> Folder::child(const std::string& name) const {
  int dfd = ::dirfd(impl_->dir.get());
  // Resolved from the open folder's descriptor, so renaming a parent meanwhile does not lead
  // elsewhere. The stream keeps owning `dfd`.
  return Impl::adopt(Fd(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)));
}

std::optional<std::vector<Entry>> Folder::list() {
  std::vector<Entry> entries;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (dirent* e = ::readdir(impl_->dir.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    entries.push_back({std::string(n), {kindOf(e->d_type), std::nullopt}});
  }
  if (errno != 0) return std::nullopt;
  return entries;
}

std::optional<Info> Folder::stat(const std::string& name) const {
  struct stat st;
  if (::fstatat(::dirfd(impl_->dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return infoOf(st);
}

std::optional<Info> statPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return infoOf(st);
}

// Doubled separators, "." and resolvable ".." are removed.
std::string walkRoot(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : split(p, '/')) {
    if (part == "..") {
      // "/a/./b//../c" becomes "/a/c" and "/.." stays "/", but "../../x" keeps both climbs, having
      // no name before them to remove.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinName(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string_view lastName(std::string_view path) {
  if (auto slash = path.find_last_of('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

std::optional<int64_t> localDaysBack(int64_t secs, int days) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  // The day may drop to zero or below; mktime normalises it, so 1 March less one day is the last
  // of February.
  tm.tm_mday -= days;
  // Lets mktime work out daylight saving for the new date; the old flag could shift the hour
  // across a clock change.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace velmora::selection
