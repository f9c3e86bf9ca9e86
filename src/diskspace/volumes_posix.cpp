#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>

#include "base/files.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "diskspace/diskspace.h"

namespace velmora::diskspace {

namespace {

constexpr size_t kMaxVolumes = 100;

// File systems that hold no local data of their own, or that live on
// optical media or in read-only images.
const std::set<std::string, std::less<>> kSkipped = {
    // pseudo and memory
    "proc",
    "sysfs",
    "devtmpfs",
    "devpts",
    "tmpfs",
    "ramfs",
    "cgroup",
    "cgroup2",
    "securityfs",
    "debugfs",
    "tracefs",
    "pstore",
    "bpf",
    "mqueue",
    "hugetlbfs",
    "configfs",
    "fusectl",
    "autofs",
    "binfmt_misc",
    "rpc_pipefs",
    "nsfs",
    "efivarfs",
    "selinuxfs",
    "nfsd",
    "sockfs",
    "pipefs",
    "anon_inodefs",
    "rootfs",
    "fuse.lxcfs",
    "fuse.gvfsd-fuse",
    "fuse.portal",
    "fuse.snapfuse",
    "zram",
    // optical and images
    "iso9660",
    "udf",
    "squashfs",
    "erofs",
    "cramfs",
};

const std::set<std::string, std::less<>> kNetwork = {
    "nfs",         "nfs4",      "cifs",        "smb3",           "smbfs",      "ncpfs", "9p",
    "afs",         "ceph",      "glusterfs",   "fuse.glusterfs", "fuse.sshfs", "sshfs", "davfs",
    "fuse.davfs2", "fuse.s3fs", "fuse.rclone", "lustre",         "gfs2",       "ocfs2", "fuse.cephfs",
    "beegfs",      "gpfs",      "afpfs",       "fuse.afpfs",     "coda",
};

// Mount points escape blanks, tabs, line feeds and backslashes as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    bool octal = s[i] == '\\' && i + 3 < s.size() &&
                 std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

size_t depth(std::string_view path) {
  path = trimRight(path, "/");
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// The whole file system rather than a bind of a folder of it, then the
// shallowest mount, then by path.
bool primaryFirst(const Mount& a, const Mount& b) {
  if ((a.root == "/") != (b.root == "/")) return a.root == "/";
  size_t da = depth(a.mountPoint), db = depth(b.mountPoint);
  return da != db ? da < db : a.mountPoint < b.mountPoint;
}

// `prefix` is a leading part of the absolute `path`, name by name.
bool leads(std::string_view prefix, std::string_view path) {
  if (prefix == "/") return path.starts_with('/');
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// What follows `prefix` in `path` ("" or "/..."), when prefix leads path.
std::string_view after(std::string_view prefix, std::string_view path) {
  return prefix == "/" ? (path == "/" ? std::string_view() : path) : path.substr(prefix.size());
}

std::string below(const std::string& dir, std::string_view rest) {
  if (rest.empty()) return dir;
  return dir == "/" ? std::string(rest) : dir + std::string(rest);
}

Result<Space> statSpace(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return fail(osError("statvfs", path, errno));
  uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return Space{static_cast<uint64_t>(st.f_blocks) * unit, static_cast<uint64_t>(st.f_bavail) * unit};
}

}  // namespace

std::vector<Mount> parseMountInfo(std::string_view text) {
  std::vector<Mount> out;
  for (std::string_view line : split(text, '\n')) {
    // Only spaces separate the fields: other white space in a name is kept.
    auto f = fields(line, " ");
    // id parent major:minor root mountpoint options [optional...] - type source superoptions
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    out.push_back({std::string(f[2]), unescape(f[3]), unescape(f[4]), std::string(dash[1]), unescape(dash[2])});
  }
  return out;
}

std::optional<Location> locate(const std::vector<Mount>& mounts, std::string_view path) {
  // The mount that holds it: the deepest mount point, the later of equals
  // (it hides the earlier one).
  const Mount* holder = nullptr;
  for (const auto& m : mounts)
    if (leads(m.mountPoint, path) && (!holder || m.mountPoint.size() >= holder->mountPoint.size())) holder = &m;
  if (!holder) return std::nullopt;
  std::string inFs = below(holder->root, after(holder->mountPoint, path));
  const Mount* primary = holder;
  for (const auto& m : mounts)
    if (m.device == holder->device && leads(m.root, inFs) && primaryFirst(m, *primary)) primary = &m;
  return Location{primary->mountPoint, below(primary->mountPoint, after(primary->root, inFs))};
}

bool isLocal(const Mount& m) {
  return !kSkipped.contains(m.fsType) && !kNetwork.contains(m.fsType) && !m.mountPoint.empty();
}

bool isNetwork(const Mount& m) { return kNetwork.contains(m.fsType) && !m.mountPoint.empty(); }

System realSystem() {
  return System{[] { return readFile("/proc/self/mountinfo", 16 << 20); }, statSpace,
                [](const std::string& p) {
                  struct stat st {};
                  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                },
                [](const std::string& p) {
                  struct stat st {};
                  return ::stat(p.c_str(), &st) == 0 ? Error() : osError("stat", p, errno);
                },
                [](const std::string& p) -> Result<std::string> {
                  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
                  if (!real) return fail(osError("realpath", p, errno));
                  return std::string(real.get());
                }};
}

Result<std::vector<Volume>> Volumes(const System& sys) {
  auto text = sys.mountInfo();
  if (!text) return fail(text.error());
  auto mounts = parseMountInfo(*text);
  auto byDepth = [](const Mount& a, const Mount& b) {
    size_t da = depth(a.mountPoint), db = depth(b.mountPoint);
    return da != db ? da < db : a.mountPoint < b.mountPoint;
  };
  // One mount per device, the one it is known by.
  std::stable_sort(mounts.begin(), mounts.end(), primaryFirst);
  std::vector<Mount> chosen;
  std::set<std::string> devices;
  for (auto& m : mounts)
    if (isLocal(m) && devices.insert(m.device).second) chosen.push_back(std::move(m));
  std::stable_sort(chosen.begin(), chosen.end(), byDepth);

  std::vector<Volume> out;
  for (const auto& m : chosen) {
    if (out.size() >= kMaxVolumes) break;
    // A file bind-mounted from a disk (as containers get /etc/hosts) is no volume.
    if (!sys.isDir(m.mountPoint)) continue;
    auto space = sys.space(m.mountPoint);
    if (!space || space->total == 0) continue;
    out.push_back({m.mountPoint, space->total, space->available});
  }
  std::sort(out.begin(), out.end(), [](const Volume& a, const Volume& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace velmora::diskspace
