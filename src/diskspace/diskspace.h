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
  std::string Path;  // the mount point, or the drive root (C:\\) on Windows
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

struct Space {
  uint64_t total = 0;
  uint64_t available = 0;
};

#ifdef _WIN32
// What Volumes and Check ask Windows; replaceable in tests.
struct System {
  // The bit mask of drive letters, A first.
  std::function<Result<uint32_t>()> drives;
  // The GetDriveTypeW type of a drive root ("C:\\").
  std::function<unsigned(const std::string& root)> driveType;
  std::function<Result<Space>(const std::string& path)> space;
  // Whether the path exists (links followed): an osError (ErrNotExist,
  // ErrPermission, ...) when the lookup fails.
  std::function<Error(const std::string& path)> lookup;
  // The path with every link and junction followed, without a \\?\ prefix.
  std::function<Result<std::string>(const std::string& path)> realPath;
  // The root of the volume that holds the path (a drive root or a mounted
  // folder), ending in a backslash.
  std::function<Result<std::string>(const std::string& path)> volumePath;
};
System realSystem();

// The final path of an existing file or folder as the system names it
// (links and junctions followed, short names expanded), usually with a
// \\?\ or \\?\UNC\ prefix; or the system's error.
Result<std::string> finalPath(const std::string& path);

#else
// One line of /proc/self/mountinfo.
struct Mount {
  std::string device;  // major:minor
  std::string root;    // the folder of the file system mounted here
  std::string mountPoint;
  std::string fsType;
  std::string source;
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

#endif

// The local volumes, ordered by path; those whose size cannot be read or is
// 0 are left out. On Linux: no pseudo, network, optical or image file
// systems, one entry per device (its shallowest mount), the 100 shallowest;
// fails only when the mount table can't be read. On Windows: the drive
// roots of removable, fixed and RAM disks; fails only when the drive mask
// can't be read.
Result<std::vector<Volume>> Volumes(const System& sys = realSystem());

// Places each need on the volume of its deepest existing folder (links
// evaluated) and measures each volume once (on Linux through that folder,
// as a mount point can be hidden).
Result<std::vector<Usage>> Check(const std::vector<Need>& needs, const System& sys = realSystem());

// The system's disks.
class systemDisk : public DiskSpace {
 public:
  Result<std::vector<Volume>> Volumes() const override { return diskspace::Volumes(); }
  Result<std::vector<Usage>> Check(const std::vector<Need>& needs) const override { return diskspace::Check(needs); }
};

#ifndef _WIN32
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
#endif

}  // namespace velmora::diskspace
