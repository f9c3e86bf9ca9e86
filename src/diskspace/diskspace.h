// The machine's disks: the local mounted file systems with their sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::diskspace {

struct Volume {
  std::string Path;  // the mount point
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;  // available to the calling account
};

// The agent reaches the disks through this, so tests can put slow or failing
// disks in its place. Implementations are safe for concurrent use.
class DiskSpace {
 public:
  virtual ~DiskSpace() = default;
  virtual Result<std::vector<Volume>> Volumes() const = 0;
};

// One line of /proc/self/mountinfo.
struct Mount {
  std::string device;  // major:minor
  std::string root;    // the folder of the file system mounted here
  std::string mountPoint;
  std::string fsType;
  std::string source;
};

struct Space {
  uint64_t total = 0;
  uint64_t available = 0;
};

// What Volumes asks the system; replaceable in tests.
struct System {
  std::function<Result<std::string>()> mountInfo;
  std::function<Result<Space>(const std::string& path)> space;
  std::function<bool(const std::string& path)> isDir;
};
System realSystem();

// The local volumes: pseudo, network, optical and image file systems are
// left out, as are those whose size cannot be read or is 0; one entry per
// device (its shallowest mount). Ordered by depth then path, at most 100
// kept, then ordered by path. Fails only when the mount table can't be read.
Result<std::vector<Volume>> Volumes(const System& sys = realSystem());

// The system's disks.
class systemDisk : public DiskSpace {
 public:
  Result<std::vector<Volume>> Volumes() const override { return diskspace::Volumes(); }
};

std::vector<Mount> parseMountInfo(std::string_view text);
bool isLocal(const Mount& m);

}  // namespace velmora::diskspace
