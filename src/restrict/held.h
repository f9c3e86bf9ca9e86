// Folders held open while a restore writes into them, so that the folder
// that was checked is the folder that gets written: renaming or replacing a
// folder on the way to it afterwards changes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velmora::restrict {

class Held {
 public:
  // An existing folder, links on the way to it followed.
  static Result<Held> open(const std::string& path);
  // The folder at `path`, made when missing with the folders missing above
  // it; a new last folder is the agent's own (owner only) from the moment it
  // exists. An existing folder is held as it is. A link, or anything but a
  // folder, at `path` is refused with "%s existe y no es una carpeta".
  // Nothing that exists is ever changed.
  static Result<Held> make(const std::string& path);

  Held(Held&& o) noexcept;
  Held& operator=(Held&& o) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

  // A name of the held folder for this process and its children that leads
  // to it whatever is renamed or replaced on the way: /proc/<pid>/fd/<n>/ on
  // Linux; on Windows the final name, which no one can change while the
  // folder is held.
  const std::string& path() const { return path_; }
  // Where the folder is now, as the system names it.
  Result<std::string> where() const;

 private:
  Held(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  // Takes over an open folder and names it.
  static Held own(std::intptr_t handle);
  void close() noexcept;

  std::intptr_t handle_ = -1;
  std::string path_;
};

// Where a restore that writes `path` to its own place is to be held: the
// deepest existing folder above `path` (or `path` itself when `within`,
// which is then only written below), raised from there while the folder
// above it is one that only the system's administrator can change, so that
// paths in such places share one folder. Never fails: "/" or the drive
// root at worst.
std::string anchor(const std::string& path, bool within);

}  // namespace velmora::restrict
