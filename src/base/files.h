// Small file helpers: whole-file reads, folders, atomic replacement, secure
// random text.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

struct evp_md_ctx_st;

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
// The folder part of a path ("." when none); on Windows a backslash separates too.
std::string parentDir(std::string_view path);

// n bytes from the system's secure random source as 2n lower-case hex digits.
Result<std::string> randomHex(size_t n);

// Lower-case hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view data);

// A private folder "<parent>/<prefix><random>" (mode 0700), removed with
// everything in it when its owner goes. Moved, never copied; not thread safe.
class TempFolder {
 public:
  static Result<TempFolder> make(const std::string& parent, const std::string& prefix);
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  ~TempFolder();
  const std::string& path() const { return path_; }

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The system's folder for temporary files: TMPDIR when set, else /tmp.
std::string systemTempDir();

// SHA-256 of bytes that arrive in pieces (a stream never held whole).
// Not thread safe.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The lower-case hex digest of everything given; the hash is spent.
  std::string hex();

 private:
  struct freeCtx {
    void operator()(evp_md_ctx_st* c) const;
  };
  std::unique_ptr<evp_md_ctx_st, freeCtx> ctx_;
};

}  // namespace velmora
