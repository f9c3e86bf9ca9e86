#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cerrno>
#include <filesystem>

#include "base/fd.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/wide.h"

namespace velmora {
namespace {

bool isDir(const std::string& path) {
  DWORD a = GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool isRoot(std::string_view dir) {  // "C:", "C:/", "/" and the like
  return dir.empty() || dir == "/" || dir == "\\" || (dir.size() <= 3 && dir.size() >= 2 && dir[1] == ':');
}

}  // namespace

// Folders get their access list from their parent (fsperm restricts the
// agent's own); mode is a POSIX notion.
Error FileSystem::makeDirs(const std::string& dir, mode_t) {
  if (dir.empty() || isDir(dir)) return {};
  std::string parent = parentDir(dir);
  if (!isRoot(parent) && parent != dir && parent != ".")
    if (Error e = makeDirs(parent, 0)) return e;
  if (!CreateDirectoryW(widen(dir).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return winError("mkdir", dir, GetLastError());
  if (!isDir(dir)) return winError("mkdir", dir, ERROR_DIRECTORY);
  return {};
}

Result<int> FileSystem::createTemp(const std::string& dir, const std::string& prefix, mode_t, std::string& path) {
  for (int attempt = 0; attempt < 100; attempt++) {
    auto suffix = randomHex(5);
    if (!suffix) return fail(suffix.error());
    path = joinPath(dir, prefix + *suffix);
    int fd =
        ::_wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd >= 0) return fd;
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
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    int n = ::_write(fd, data.data(), chunk);
    if (n < 0) return osError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error FileSystem::sync(int fd, const std::string& path) {
  if (::_commit(fd) != 0) return osError("fsync", path, errno);
  return {};
}

Error FileSystem::close(int fd, const std::string& path) {
  if (::_close(fd) != 0) return osError("close", path, errno);
  return {};
}

// Write-through: the rename is on disk when the call returns, which is what
// syncing the folder gives on POSIX.
Error FileSystem::rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return winError("rename", from + " " + to, GetLastError());
  return {};
}

Error FileSystem::remove(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) return winError("remove", path, GetLastError());
  return {};
}

// Windows cannot flush a folder; the rename was written through. The folder
// must still be there.
Error FileSystem::syncDir(const std::string& dir) {
  if (!isDir(dir)) return winError("open", dir, ERROR_PATH_NOT_FOUND);
  return {};
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  Fd fd(::_wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (!fd) return fail(osError("open", path, errno));
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    int n = ::_read(fd.get(), buf, static_cast<unsigned>(std::min(sizeof buf, limit - out.size())));
    if (n < 0) return fail(osError("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> randomHex(size_t n) {
  std::string bytes(n, '\0');
  if (n > 0 && !BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(n),
                                               BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return fail(osError("BCryptGenRandom", "", EIO));
  return hexLower(bytes);
}

// A new folder inherits its parent's access list; private temporary folders
// live under the agent's restricted folders or the user's own temp folder.
Result<TempFolder> TempFolder::make(const std::string& parent, const std::string& prefix) {
  for (int attempt = 0; attempt < 100; attempt++) {
    auto suffix = randomHex(4);
    if (!suffix) return fail(suffix.error());
    std::string path = joinPath(parent, prefix + *suffix);
    if (CreateDirectoryW(widen(path).c_str(), nullptr)) return TempFolder(std::move(path));
    if (GetLastError() != ERROR_ALREADY_EXISTS) return fail(winError("mkdtemp", path, GetLastError()));
  }
  return fail(osError("mkdtemp", joinPath(parent, prefix + "*"), EEXIST));
}

TempFolder::~TempFolder() {
  std::error_code ec;  // nothing to do about a folder that will not go
  if (!path_.empty()) std::filesystem::remove_all(std::filesystem::path(widen(path_)), ec);
}

// GetTempPathW (TMP, TEMP, USERPROFILE, the Windows folder), with forward
// slashes like every path the agent builds.
std::string systemTempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string dir = narrow(std::wstring_view(buf, n > MAX_PATH ? 0 : n));
  for (char& c : dir)
    if (c == '\\') c = '/';
  while (dir.size() > 3 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "C:/Windows/Temp" : dir;
}

}  // namespace velmora
