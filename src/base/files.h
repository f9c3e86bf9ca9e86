// Small file helpers: whole-file reads, folders, atomic replacement, secure
// random text.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

// The steps of an atomic replacement, replaceable so tests can make each fail.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates the folder and its missing parents (mode before umask).
  virtual Error makeDirs(const std::string& dir, mode_t mode);
  // Creates a new file "<dir>/<prefix><random>" with `mode`; returns its descriptor.
  [[nodiscard]] virtual Result<int> createTemp(const std::string& dir, const std::string& prefix, mode_t mode,
                                               std::string& path);
  virtual Error writeAll(int fd, std::string_view data, const std::string& path);
  // Waits until the file's data is on disk.
  virtual Error sync(int fd, const std::string& path);
  virtual Error close(int fd, const std::string& path);
  virtual Error rename(const std::string& from, const std::string& to);
  virtual Error remove(const std::string& path);
  // Waits until the folder's entries (a rename into it) are on disk.
  virtual Error syncDir(const std::string& dir);

  static FileSystem& real();
};

// Writes `data` to "<dir>/<name>" through a temporary file in the same folder
// (mode 0600), synced before the rename and the folder synced after it, so a
// power cut leaves either the old file or the new one, never an empty one. On
// any failure before the rename the old file is untouched and the temporary
// file is gone.
Error writeFileAtomic(const std::string& dir, const std::string& name, std::string_view data,
                      FileSystem& fs = FileSystem::real());

Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX);

// "a" + "/" + "b" without doubled separators.
std::string joinPath(std::string_view a, std::string_view b);
std::string parentDir(std::string_view path);

// n bytes from the system's secure random source as 2n lower-case hex digits.
Result<std::string> randomHex(size_t n);

// Lower-case hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view data);

}  // namespace velmora
