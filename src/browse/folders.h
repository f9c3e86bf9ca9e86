// Folder listings and the machine's roots (platform code).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/duration.h"

namespace velmora::browse {

inline constexpr size_t kMaxEntries = 1000;  // sent per listing
inline constexpr size_t kMaxRead = 20000;    // kept while reading a folder
inline constexpr size_t kReadBatch = 512;    // entries read between checks of kMaxRead
inline constexpr auto kProbeTime = std::chrono::milliseconds(1500);

struct MountPoint {
  std::string path;
  bool network = false;
  bool root = false;  // offered among the machine's roots
};

// The mount table, in path order, one entry per mount point.
struct Mounts {
  std::vector<MountPoint> points;
  const MountPoint* find(std::string_view path) const;
};
Mounts mountsFrom(std::string_view mountInfo);
// The process's mount table; empty when it cannot be read.
Mounts systemMounts();

// Where one folder listing's time went (the benchmark reads it).
struct Split {
  Duration read{};      // names and types from the folder
  Duration sort{};      // sorting and the cut to what is sent
  Duration describe{};  // per-entry status calls: sizes, times, links, mounts
  Duration probe{};     // probing folders for children
};

// Roots for an empty path, else the folder named by req.Path.
api::BrowseListing listFolder(const api::BrowseRequest& req, const Mounts& mounts, Split* split = nullptr);

}  // namespace velmora::browse
