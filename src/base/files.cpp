#include "base/files.h"

#include <tuple>

namespace velmora {

FileSystem& FileSystem::real() {
  static FileSystem fs;
  return fs;
}

Error writeFileAtomic(const std::string& dir, const std::string& name, std::string_view data, FileSystem& fs) {
  std::string tmp;
  auto fd = fs.createTemp(dir, name + ".", 0600, tmp);
  if (!fd) return fd.error();
  Error err = fs.writeAll(*fd, data, tmp);
  if (!err) err = fs.sync(*fd, tmp);
  Error closeErr = fs.close(*fd, tmp);
  if (!err) err = closeErr;
  if (!err) err = fs.rename(tmp, joinPath(dir, name));
  if (err) {
    std::ignore = fs.remove(tmp);  // best effort: the failure above is the one to report
    return err;
  }
  // The new file is in place; only its durability across a power cut is at stake.
  return fs.syncDir(dir.empty() ? "." : dir);
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string s(a);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s != "/") s += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  s += b;
  return s;
}

namespace {
// Windows takes both; a path given by a user there has backslashes.
#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif
}  // namespace

std::string parentDir(std::string_view path) {
  while (path.size() > 1 && kSeparators.find(path.back()) != std::string_view::npos) path.remove_suffix(1);
  auto pos = path.find_last_of(kSeparators);
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, pos));
}

}  // namespace velmora
