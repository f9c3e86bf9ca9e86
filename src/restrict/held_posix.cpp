// Held folders on Linux: a descriptor of the folder, and its name under
// /proc, which the kernel resolves from the descriptor and no one can
// re-route.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "restrict/held.h"
#include "restrict/restrict.h"

namespace velmora::restrict {

namespace {

Error notAFolder(const std::string& path) { return errorf("%s existe y no es una carpeta", path); }

std::string joined(const Form& form, size_t count) {
  return posixRules().join(Form(form.begin(), form.begin() + static_cast<std::ptrdiff_t>(count)));
}

// The deepest existing folder among the first `count` names of `form` and
// how many names it has; links on the way are followed.
Result<std::pair<Fd, size_t>> deepestExisting(const Form& form, size_t count) {
  for (size_t k = count; k >= 1; --k) {
    std::string at = joined(form, k);
    Fd fd(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd) return std::pair<Fd, size_t>{std::move(fd), k};
    if (errno != ENOENT || k == 1) return fail(osError("open", at, errno));
  }
  return fail(osError("open", "/", ENOENT));
}

// The last folder, made by the agent just now: its owner and mode are set
// through its descriptor, and only when it is the agent's own, so that no
// folder put in its place can be changed.
Result<Fd> adoptNew(int parent, const std::string& name, const std::string& path) {
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(errno == ELOOP || errno == ENOTDIR ? notAFolder(path) : osError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(osError("stat", path, errno));
  // Someone else's folder put in place of the new one, or a file system
  // that gives its folders another owner: neither is the agent's to take.
  if (st.st_uid != ::geteuid()) return fail(osError("chown", path, EPERM));
  if (::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) return fail(osError("chown", path, errno));
  if (::fchmod(fd.get(), 0700) != 0) return fail(osError("chmod", path, errno));
  return fd;
}

}  // namespace

// restic looks at its target with lstat: the trailing "/" makes that the
// held folder rather than the /proc link to it.
Held Held::own(std::intptr_t handle) {
  return Held(handle, format("/proc/%d/fd/%d/", static_cast<int>(::getpid()), static_cast<int>(handle)));
}

Result<Held> Held::open(const std::string& path) {
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(osError("open", path, errno));
  return own(fd.release());
}

Result<Held> Held::make(const std::string& path, const std::function<Error(const std::string& place)>& allowed) {
  auto form = posixRules().parts(path);
  if (!form) return fail(osError("mkdir", path, EINVAL));
  if (form->size() == 1) return open("/");
  auto start = deepestExisting(*form, form->size() - 1);
  if (!start) return fail(start.error());
  auto [dir, have] = std::move(*start);
  if (allowed) {
    Held parent = own(dir.release());
    auto place = parent.where();
    if (!place) return fail(place.error());
    for (size_t i = have; i < form->size(); ++i) *place = joinPath(*place, (*form)[i]);
    if (Error e = allowed(*place)) return fail(e);
    dir = Fd(static_cast<int>(std::exchange(parent.handle_, -1)));
  }
  for (size_t i = have; i + 1 < form->size(); ++i) {
    const std::string& name = (*form)[i];
    if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(osError("mkdir", joined(*form, i + 1), errno));
    Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(osError("open", joined(*form, i + 1), errno));
    dir = std::move(next);
  }
  const std::string& name = form->back();
  // A name that shows up between the look and the making is looked at again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd existing(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (existing) return own(existing.release());
    if (errno == ELOOP || errno == ENOTDIR) return fail(notAFolder(path));
    if (errno != ENOENT) return fail(osError("open", path, errno));
    if (::mkdirat(dir.get(), name.c_str(), 0700) == 0) {
      auto made = adoptNew(dir.get(), name, path);
      if (!made) return fail(made.error());
      return own(made->release());
    }
    if (errno != EEXIST) return fail(osError("mkdir", path, errno));
  }
  return fail(osError("mkdir", path, EEXIST));
}

void Held::close() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<std::string> Held::where() const {
  std::string link = format("/proc/self/fd/%d", static_cast<int>(handle_));
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(osError("readlink", link, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // A folder removed since it was opened has no place any more.
  if (!buf.starts_with('/')) return fail(osError("readlink", link, ENOENT));
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(osError("stat", link, errno));
  if (st.st_nlink == 0) return fail(osError("stat", buf, ENOENT));
  return buf;
}

std::string deepestFolder(const std::string& path, bool within) {
  auto form = posixRules().parts(path);
  if (!form || form->size() == 1) return "/";
  size_t k = within ? form->size() : form->size() - 1;
  for (struct stat st{}; k > 1; --k)
    if (::stat(joined(*form, k).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
  return joined(*form, k);
}

// A real folder whose parent only root can change (or, in a sticky folder
// such as /tmp, one that is root's own) cannot be put elsewhere.
std::string anchor(const std::string& folder) {
  auto form = posixRules().parts(folder);
  if (!form) return "/";
  size_t k = form->size();
  for (; k > 1; --k) {
    struct stat self {
    }, parent{};
    if (::lstat(joined(*form, k).c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) break;
    if (::stat(joined(*form, k - 1).c_str(), &parent) != 0 || parent.st_uid != 0) break;
    bool shared = (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (shared && !((parent.st_mode & S_ISVTX) && self.st_uid == 0)) break;
  }
  return joined(*form, k);
}

namespace {

// Everything in the folder open as `dir`, folders first emptied through
// their own descriptors.
Error clearAt(int dir, const std::string& shown) {
  Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return osError("open", shown, errno);
  DIR* d = ::fdopendir(listing.get());
  if (!d) return osError("opendir", shown, errno);
  (void)listing.release();  // closedir closes it
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::string_view n = e->d_name; n != "." && n != "..") names.emplace_back(n);
  ::closedir(d);
  for (const auto& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) return osError("unlink", joinPath(shown, name), errno);
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return osError("open", joinPath(shown, name), errno);
    if (Error e = clearAt(sub.get(), joinPath(shown, name))) return e;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return osError("rmdir", joinPath(shown, name), errno);
  }
  return {};
}

}  // namespace

Error Held::clear() const { return clearAt(static_cast<int>(handle_), path_); }

bool Held::ours() const {
  struct stat st {};
  return ::fstat(static_cast<int>(handle_), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

bool othersCanChange(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  return st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace velmora::restrict
