// Folders held open while a restore writes into them, so that the folder
// that was checked is the folder that gets written: renaming or replacing a
// folder on the way to it afterwards changes nothing.
#pragma once

#include <cstdint>
#include <functional>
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
  // Nothing that exists is ever changed. Before anything is made, `allowed`
  // (when set) is asked about the place the folder is going to have, as
  // the system names it; its error ends the call.
  static Result<Held> make(const std::string& path, const std::function<Error(const std::string& place)>& allowed = {});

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
  // The folder is the agent's own and no one else may enter it (on
  // Windows, where access lists are not read here: always).
  bool ours() const;
  // Removes everything in the folder, wherever it is now, links not
  // followed. On Windows, where the folder cannot have moved, nothing: its
  // name serves.
  Error clear() const;

 private:
  Held(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  // Takes over an open folder and names it.
  static Held own(std::intptr_t handle);
  void close() noexcept;

  std::intptr_t handle_ = -1;
  std::string path_;
};

// The deepest existing folder above `path` (or `path` itself, when
// `within`), links followed; "/" or the path's drive or share at worst.
std::string deepestFolder(const std::string& path, bool within);

// Where a restore to the files' own places that writes below the existing
// `folder` is to be held: the folder itself, raised from there while the
// folder above it is one that only the system's administrator can change,
// so that paths in such places share one folder ("/" for all of them).
std::string anchor(const std::string& folder);

// Whether someone other than the administrator can add, rename or remove
// names in the folder (one that cannot be looked at counts as such).
bool othersCanChange(const std::string& folder);

}  // namespace velmora::restrict
