// The machine's disks: the local mounted file systems with their sizes, the
// room on the volumes a restore will write to, and byte counts for people.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// Bytes that will be written below a folder (which need not exist yet).
struct Need {
  std::string Path;
  int64_t Bytes = 0;
};

// A volume and the sum of the needs that fall on it.
struct Usage : Volume {
  int64_t RequiredBytes = 0;
  // Fewer free bytes than required (nothing required is never short).
  bool Insufficient() const { return RequiredBytes > 0 && FreeBytes < static_cast<uint64_t>(RequiredBytes); }
};

// The agent reaches the disks through this, so tests can put slow or failing
// disks in its place. Implementations are safe for concurrent use.
class DiskSpace {
 public:
  virtual ~DiskSpace() = default;
  virtual Result<std::vector<Volume>> Volumes() const = 0;
  // One Usage per distinct volume, in the order the needs first meet them;
  // the first need that cannot be placed or measured ends it with an error.
  virtual Result<std::vector<Usage>> Check(const std::vector<Need>& needs) const = 0;
};

// A byte count for people: "0 B", "1023 B", "1,5 KB", "5 GB" (units of
// 1024, one decimal without a trailing ",0", PB at most).
std::string Format(uint64_t bytes);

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

// What Volumes and Check ask the system; replaceable in tests.
struct System {
  std::function<Result<std::string>()> mountInfo;
  std::function<Result<Space>(const std::string& path)> space;
  std::function<bool(const std::string& path)> isDir;
  // Whether the path exists (links followed): an osError (ErrNotExist,
  // ErrPermission, ...) when the lookup fails.
  std::function<Error(const std::string& path)> lookup;
  // The path with every link evaluated.
  std::function<Result<std::string>(const std::string& path)> realPath;
};
System realSystem();

// The local volumes: pseudo, network, optical and image file systems are
// left out, as are those whose size cannot be read or is 0; one entry per
// device (its shallowest mount). Ordered by depth then path, at most 100
// kept, then ordered by path. Fails only when the mount table can't be read.
Result<std::vector<Volume>> Volumes(const System& sys = realSystem());

// Places each need on the volume of its deepest existing folder (links
// evaluated) and measures each volume once, through that folder.
Result<std::vector<Usage>> Check(const std::vector<Need>& needs, const System& sys = realSystem());

// The system's disks.
class systemDisk : public DiskSpace {
 public:
  Result<std::vector<Volume>> Volumes() const override { return diskspace::Volumes(); }
  Result<std::vector<Usage>> Check(const std::vector<Need>& needs) const override { return diskspace::Check(needs); }
};

std::vector<Mount> parseMountInfo(std::string_view text);
// A local disk file system (neither pseudo, network, optical nor an image).
bool isLocal(const Mount& m);
// A file system that lives on another machine (NFS, SMB, SSHFS and the like).
bool isNetwork(const Mount& m);

// Where a path lies: the volume that holds it, by the mount point the file
// system is known by (the whole file system rather than a bind of a folder
// of it, then the shallowest mount), and the path through that mount point.
// A second name given by a bind mount becomes the first name.
struct Location {
  std::string volume;
  std::string path;
};
// For an absolute path whose links are already evaluated; none when no
// mount holds it.
std::optional<Location> locate(const std::vector<Mount>& mounts, std::string_view path);

}  // namespace velmora::diskspace
