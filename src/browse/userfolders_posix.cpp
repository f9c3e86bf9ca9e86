/*
 * Finds the users' folders on Linux. linuxFolders reads the accounts, keeps those whose uid is in
 * range and whose home exists, and lets addFolders choose each folder from the user's own settings
 * or the default names; finish then orders the result. Machine access in that search goes through
 * LinuxSource, which systemLinuxSource fills with the real readers. Unreadable settings fall back
 * to defaults, while an unreadable account database gives an empty list.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "browse/browse.h"
#include "browse/userfolders.h"
#include "diskspace/diskspace.h"

namespace velmora::browse {

namespace {

constexpr uint64_t kDefaultUidMin = 1000, kDefaultUidMax = 60000;
constexpr size_t kMaxUserFile = 64 << 10;

struct KnownFolder {
  const char* kind;
  const char* key;  // in user-dirs.dirs
  const char* defaultName;
};
constexpr std::array<KnownFolder, 4> kKnown = {{{"documents", "XDG_DOCUMENTS_DIR", "Documents"},
                                                {"desktop", "XDG_DESKTOP_DIR", "Desktop"},
                                                {"pictures", "XDG_PICTURES_DIR", "Pictures"},
                                                {"downloads", "XDG_DOWNLOAD_DIR", "Downloads"}}};

struct Account {
  std::string name;
  std::string home;
  uint64_t uid = 0;
};

// The whole text must be one decimal number: an empty string, a sign, trailing characters or a
// value beyond 64 bits all give nothing.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<Account> parsePasswd(std::string_view text) {
  std::vector<Account> out;
  for (std::string_view line : split(text, '\n')) {
    auto f = split(line, ':');
    // A full entry has seven fields, with the uid third and the home sixth. Names that start with
    // "+" or "-" are NIS directives, not accounts.
    if (f.size() < 7 || f[0].empty() || f[0].starts_with('#') || f[0].starts_with('+') || f[0].starts_with('-'))
      continue;
    auto uid = number(f[2]);
    if (!uid || !f[5].starts_with('/')) continue;
    // Cleaning the home here lets addFolders compare it as plain text with the cleaned paths from
    // userDirs.
    out.push_back({std::string(f[0]), cleanPath(f[5]), *uid});
  }
  return out;
}

std::pair<uint64_t, uint64_t> uidRange(const Result<std::string>& defs) {
  uint64_t lo = kDefaultUidMin, hi = kDefaultUidMax;
  if (!defs) return {lo, hi};
  for (std::string_view line : split(*defs, '\n')) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    auto v = number(f[1]);
    // A later line overrides an earlier one, and a value that is not a number leaves the limit as
    // it was.
    if (f[0] == "UID_MIN" && v) lo = *v;
    if (f[0] == "UID_MAX" && v) hi = *v;
  }
  return {lo, hi};
}

// The folders of user-dirs.dirs, by key: "$HOME/..." or an absolute path,
// between double quotes. Lines of any other shape are ignored.
std::map<std::string, std::string, std::less<>> userDirs(std::string_view text, const std::string& home) {
  std::map<std::string, std::string, std::less<>> out;
  for (std::string_view line : split(text, '\n')) {
    line = trim(line);
    auto eq = line.find('=');
    if (line.starts_with('#') || eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq)), quoted = trim(line.substr(eq + 1));
    if (quoted.size() < 2 || !quoted.starts_with('"') || !quoted.ends_with('"')) continue;
    std::string value;
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
      // A backslash gives way to the character after it, unless that character is the closing
      // quote; then the backslash itself is kept.
      if (quoted[i] == '\\' && i + 2 < quoted.size()) ++i;
      value += quoted[i];
    }
    // Drops the five characters of "$HOME". With home "/home/ana", "$HOME/" becomes "/home/ana/"
    // and is cleaned to "/home/ana", the form addFolders recognises as switched off.
    if (value == "$HOME" || value.starts_with("$HOME/")) value = home + value.substr(5);
    if (!value.starts_with('/')) continue;
    out[std::string(key)] = cleanPath(value);
  }
  return out;
}

void addFolders(const LinuxSource& src, const Account& a, std::vector<api::UserFolder>& out) {
  std::map<std::string, std::string, std::less<>> dirs;
  if (auto text = src.userFile(a.home + "/.config/user-dirs.dirs")) dirs = userDirs(*text, a.home);
  for (const KnownFolder& k : kKnown) {
    auto found = dirs.find(k.key);
    // A key that is missing, or whose line userDirs ignored, also gets the default name.
    std::string path = found != dirs.end() ? found->second : a.home + "/" + k.defaultName;
    // Set to the home itself, the folder is switched off.
    if (path == a.home) continue;
    if (src.isDir(path) && src.isLocal(path)) out.push_back({a.name, k.kind, path});
  }
}

Result<std::string> readUserFile(const std::string& path) {
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting
  // for a writer when the path is a FIFO.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(osError("open", path, errno));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the file checked is the very file read.
  if (::fstat(fd.get(), &st) != 0) return fail(osError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(errorf("%s no es un archivo", path));
  // Only the first 64 KiB are kept; a longer file is cut there without an error.
  std::string out(kMaxUserFile, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// The mount that holds the path once its links are evaluated.
std::optional<diskspace::Mount> holder(const std::vector<diskspace::Mount>& mounts, const std::string& path) {
  // realpath allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  std::string_view p = real.get();
  const diskspace::Mount* best = nullptr;
  for (const auto& m : mounts) {
    const std::string& mp = m.mountPoint;
    // The prefix must stop at a component's end: "/home" holds "/home/ana" but not "/homes/ana".
    bool leads = mp == "/" || (p.starts_with(mp) && (p.size() == mp.size() || p[mp.size()] == '/'));
    // The longest mount point wins, and between equals the later entry, as when one file system is
    // mounted over another.
    if (leads && (!best || mp.size() >= best->mountPoint.size())) best = &m;
  }
  return best ? std::optional(*best) : std::nullopt;
}

}  // namespace

std::vector<api::UserFolder> linuxFolders(const LinuxSource& src) {
  auto passwd = src.passwd();
  if (!passwd) return {};
  auto [lo, hi] = uidRange(src.loginDefs());
  std::vector<api::UserFolder> out;
  for (const Account& a : parsePasswd(*passwd)) {
    // Both ends of the range are included.
    if (a.uid < lo || a.uid > hi || !src.isDir(a.home)) continue;
    addFolders(src, a, out);
  }
  return finish(std::move(out));
}

LinuxSource systemLinuxSource() {
  auto mounts = std::make_shared<std::vector<diskspace::Mount>>();
  // Read once and shared by the copies of isLocal. If it cannot be read the table stays empty, no
  // path has a holder and no folder counts as local.
  if (auto text = readFile("/proc/self/mountinfo", 16 << 20)) *mounts = diskspace::parseMountInfo(*text);
  return LinuxSource{
      [] { return readFile("/etc/passwd", 16 << 20); },
      [] { return readFile("/etc/login.defs", 1 << 20); },
      readUserFile,
      [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      },
      [mounts](const std::string& p) {
        auto m = holder(*mounts, p);
        return m && !diskspace::isNetwork(*m);
      },
  };
}

// Builds a new source on each call, so mounts made since the last search are seen.
std::vector<api::UserFolder> Find() { return linuxFolders(systemLinuxSource()); }

}  // namespace velmora::browse
