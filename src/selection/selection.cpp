/*
 * Turns a backup policy into its plain paths or a list of files. When something narrows the
 * policy, Build fixes the cutoff and hands the paths to one Walker, which appends to Files and
 * counts in Skipped of the Selection being built. The walk is depth first: path opens a named
 * folder, folder lists and sorts it, and entry tests a name or calls folder again for a subfolder.
 * Links found in a folder are listed as links, not followed.
 */
#include "selection/selection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>

#include "base/fd.h"
#include "base/strings.h"

namespace velmora::selection {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Lexical clean-up of a folder path, as the walk joins names onto it:
// doubled separators, "." and resolvable ".." are removed.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : split(p, '/')) {
    if (part == "..") {
      // /a/./b//../c/ becomes /a/c. A ".." with nothing left to remove is dropped at the root but
      // kept in a relative path, so ../../x stays as it is.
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

Time mtimeOf(const struct stat& st) { return Time(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)); }

class Walker {
 public:
  Walker(const api::Policy& p, std::optional<Time> cutoff, Selection& out)
      : recursive_(p.Recursive),
        olderThan_(p.AgeFilter && p.AgeFilter->Mode == "older_than"),
        cutoff_(cutoff),
        exts_(normalizeExtensions(p.Extensions.value_or(std::vector<std::string>{}))),
        out_(out) {}

  void path(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      out_.Skipped++;
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if a link has taken the folder's place since lstat; the
      // path then counts as skipped.
      Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd) {
        out_.Skipped++;
        return;
      }
      folder(std::move(fd), cleanPath(p));
      return;
    }
    std::string_view name = p;
    if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // A named file keeps the policy's spelling; only folder paths are cleaned.
    if (passes(name, st)) out_.Files.push_back(p);
  }

 private:
  bool timeOk(const struct stat& st) const {
    if (!cutoff_) return true;
    Time m = mtimeOf(st);
    // A file exactly at the cutoff counts as newer. Any Mode other than older_than gets the second
    // test.
    return olderThan_ ? m < *cutoff_ : m >= *cutoff_;
  }

  bool passes(std::string_view name, const struct stat& st) const {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
    return matchesExtension(name, exts_) && timeOk(st);
  }

  // Walks the open folder, its entries in byte order.
  void folder(Fd fd, const std::string& prefix) {
    // The stream takes over the descriptor only on success, so release waits for the check; until
    // then fd still owns it.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
    if (!dir) {
      out_.Skipped++;
      return;
    }
    (void)fd.release();  // the folder stream closes it now
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    // readdir returns null both at the end and on an error, and only errno tells them apart. After
    // an error the whole folder is dropped, with the entries already read.
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      entries.push_back({std::string(n), e->d_type});
    }
    if (errno != 0) {
      out_.Skipped++;
      return;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    // dir must stay open during the loop, as entries are opened relative to dfd. One descriptor is
    // therefore held per level of depth.
    int dfd = ::dirfd(dir.get());
    for (const auto& e : entries) entry(dfd, prefix, e.name, e.type);
  }

  void entry(int dfd, const std::string& prefix, const std::string& name, unsigned char type) {
    const bool mayBeDir = type == DT_DIR || type == DT_UNKNOWN;
    // Names that cannot match are settled without touching the disk.
    if (!mayBeDir && !matchesExtension(name, exts_)) return;
    if (!mayBeDir && type != DT_REG && type != DT_LNK) return;
    struct stat st;
    // Without a cutoff, the listing's type is enough for files and links, whose names have matched
    // by now. Folders and entries of unknown type need the stat.
    bool needStat = mayBeDir || cutoff_;
    if (needStat && ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out_.Skipped++;
      return;
    }
    std::string full = prefix == "/" ? "/" + name : prefix + "/" + name;
    if (needStat ? S_ISDIR(st.st_mode) : false) {
      if (!recursive_) return;
      Fd fd(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd) {
        out_.Skipped++;
        return;
      }
      folder(std::move(fd), full);
      return;
    }
    if (needStat ? passes(name, st) : true) out_.Files.push_back(std::move(full));
  }

  bool recursive_;
  bool olderThan_;
  std::optional<Time> cutoff_;
  std::vector<std::string> exts_;
  Selection& out_;
};

}  // namespace

std::vector<std::string> normalizeExtensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  for (const auto& e : extensions) {
    std::string_view s = trim(e);
    if (!s.empty() && s.front() == '.') s.remove_prefix(1);
    if (s.empty()) continue;
    // The dot is part of the suffix, so .pdf matches a.pdf but not a file named pdf. Only one
    // leading dot was taken off, so ..gz stays ..gz.
    out.push_back("." + lower(s));
  }
  return out;
}

bool matchesExtension(std::string_view name, const std::vector<std::string>& normalized) {
  if (normalized.empty()) return true;
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string n = lower(name);
  return std::any_of(normalized.begin(), normalized.end(), [&](const std::string& ext) { return n.ends_with(ext); });
}

Time cutoffDays(Time now, int days) {
  if (days == 0) return now;
  // Rounding down keeps frac from being negative for times before 1970.
  auto secs = std::chrono::floor<seconds>(now);
  auto frac = now - secs;
  std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&t, &tm);
  // mktime carries a day below 1 into the month before: 1 March minus 2 is day -1, which is 27
  // February when that month has 28 days. tm_isdst -1 makes it work out summer time for the new
  // date.
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  std::time_t back = std::mktime(&tm);
  return Time(seconds(back)) + frac;
}

Selection Build(const api::Policy& policy, Time now) {
  Selection sel;
  sel.Paths = policy.Paths.value_or(std::vector<std::string>{});
  auto exts = normalizeExtensions(policy.Extensions.value_or(std::vector<std::string>{}));
  // A policy that is not recursive goes through the walk even without filters.
  if (policy.Recursive && exts.empty() && !policy.AgeFilter) return sel;
  std::optional<Time> cutoff;
  if (policy.AgeFilter) cutoff = cutoffDays(now, policy.AgeFilter->Days);
  sel.Filtered = true;
  Walker w(policy, cutoff, sel);
  for (const auto& p : sel.Paths) w.path(p);
  return sel;
}

}  // namespace velmora::selection
