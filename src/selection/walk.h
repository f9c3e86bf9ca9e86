// The file system as the selection walks it, one half per system
// (walk_posix.cpp, walk_windows.cpp). Nothing here follows a link at the end
// of a path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace velmora::selection {

enum class Kind { folder, file, link, other, unknown };

struct Info {
  Kind kind = Kind::unknown;
  std::optional<Time> mtime;  // none: not read
};

struct Entry {
  std::string name;
  Info info;  // what the listing told; `unknown` kind or no time: ask stat
  // The name cannot be written in UTF-8 (Windows), so no list could name it.
  bool unnamed = false;
};

// A folder opened for listing, never through a link.
class Folder {
 public:
  struct Impl;
  // Fails (none) when the path is no folder, is a link, or cannot be opened.
  static std::optional<Folder> open(const std::string& path);
  Folder(Folder&&) noexcept;
  Folder& operator=(Folder&&) noexcept;
  ~Folder();

  // Every entry but "." and "..", in the system's order; none when the
  // listing failed.
  std::optional<std::vector<Entry>> list();
  // An entry's own information; none when it cannot be read.
  std::optional<Info> stat(const std::string& name) const;
  // A folder inside this one, opened as open() does.
  std::optional<Folder> child(const std::string& name) const;

 private:
  explicit Folder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The information of the path itself; none when it cannot be read.
std::optional<Info> statPath(const std::string& path);

// The folder path as the walk joins names onto it (cleaned lexically), the
// joining itself, and the last name of a path.
std::string walkRoot(std::string_view path);
std::string joinName(const std::string& folder, const std::string& name);
std::string_view lastName(std::string_view path);

// Seconds since 1970 of the same local wall time `days` calendar days
// before `secs` (64-bit on every system); none when the local time cannot be
// read.
std::optional<int64_t> localDaysBack(int64_t secs, int days);

}  // namespace velmora::selection
