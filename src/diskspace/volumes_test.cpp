/*
 * Runs Volumes against made-up mount tables and sizes, and once against the machine itself. The
 * fakes replace the callbacks in System, so the parsing, filtering, choice of mount per device and
 * ordering are the real code. Between them the tests cover which mounts are listed, the limit of
 * 100, and the one failure that is passed on to the caller.
 */
#include <map>

#include <gtest/gtest.h>

#include "diskspace/diskspace.h"

namespace velmora::diskspace {
namespace {

// A machine seen from a container: overlay root, a data disk mounted twice
// (once by bind), a file bind-mounted from the host disk, pseudo and network
// file systems, an empty card reader and a disk that cannot be measured.
const char kMountInfo[] =
    "21 1 0:44 / / rw,relatime - overlay overlay rw,lowerdir=/l\n"
    "22 21 0:5 / /proc rw - proc proc rw\n"
    "23 21 0:20 / /dev rw,nosuid shared:2 - devtmpfs udev rw,size=100k\n"
    "24 21 0:21 / /run rw - tmpfs tmpfs rw\n"
    "25 21 8:17 / /srv/datos rw master:1 - ext4 /dev/sdb1 rw\n"
    "26 21 8:17 /datos /mnt/otra rw - ext4 /dev/sdb1 rw\n"
    "27 21 8:1 /var/lib/docker/containers/x/hosts /etc/hosts rw - ext4 /dev/sda1 rw\n"
    "28 21 0:50 / /mnt/nas rw - nfs4 nas:/export rw\n"
    "29 21 0:51 / /mnt/smb rw - cifs //srv/share rw\n"
    "30 21 8:33 / /media/tarjeta rw - vfat /dev/sdc1 rw\n"
    "31 21 8:49 / /mnt/roto rw - xfs /dev/sdd1 rw\n"
    "32 21 8:65 / /mnt/con\\040blanco rw - btrfs /dev/sde1 rw\n"
    "33 21 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
    "bad line\n";

// Paths missing from the map fail to measure, as a broken disk would. The map is captured by value
// because the returned System outlives the parameter. lookup and realPath stay empty, since
// Volumes calls neither.
System fakeSystem(std::map<std::string, Result<Space>> spaces) {
  return System{
      [] { return Result<std::string>(kMountInfo); },
      [spaces](const std::string& p) -> Result<Space> {
        auto it = spaces.find(p);
        if (it == spaces.end()) return fail(Error("no medida: " + p));
        return it->second;
      },
      [](const std::string& p) { return p != "/etc/hosts"; },
  };
}

// /proc and /run have sizes here, so only their type can keep them out. /srv/datos and /mnt/otra
// share device 8:17, and the first wins because its root is "/" while the other's is "/datos".
// /etc/hosts has a size too but is not a folder; /media/tarjeta has size 0 and /mnt/roto fails to
// measure. The \040 in the table must come out as a blank for "/mnt/con blanco" to be found in the
// map.
TEST(Volumes, ListsLocalFileSystemsOncePerDeviceInPathOrder) {
  auto vols = Volumes(fakeSystem({
      {"/", Space{1000, 400}},
      {"/srv/datos", Space{5000, 4000}},
      {"/mnt/otra", Space{5000, 4000}},
      {"/etc/hosts", Space{9, 9}},
      {"/media/tarjeta", Space{0, 0}},
      {"/mnt/roto", fail(Error("statvfs /mnt/roto: input/output error"))},
      {"/mnt/con blanco", Space{300, 1}},
      {"/proc", Space{1, 1}},
      {"/run", Space{1, 1}},
  }));
  ASSERT_TRUE(vols) << vols.error().text();
  std::vector<std::string> paths;
  for (const auto& v : *vols) paths.push_back(v.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/mnt/con blanco", "/srv/datos"}));
  EXPECT_EQ((*vols)[0].TotalBytes, 1000u);
  EXPECT_EQ((*vols)[0].FreeBytes, 400u);
  EXPECT_EQ((*vols)[2].FreeBytes, 4000u);
}

TEST(Volumes, KeepsTheHundredShallowest) {
  std::string info;
  // Twenty deep mounts and a hundred shallow ones, /m20 to /m119, so the limit is filled exactly
  // by the shallow ones. By name alone "/a/b/..." would come first and push twenty of them out.
  for (int i = 0; i < 120; ++i) {
    // Deeper mounts have lower numbers, so depth decides and not the name.
    std::string mp = i < 20 ? "/a/b/deep" + std::to_string(i) : "/m" + std::to_string(i);
    // Each mount gets its own minor number; with a shared device they would collapse into one
    // volume.
    info += std::to_string(i) + " 1 8:" + std::to_string(i) + " / " + mp + " rw - ext4 /dev/x rw\n";
  }
  System sys{[&] { return Result<std::string>(info); },
             [](const std::string&) {
               return Result<Space>(Space{10, 5});
             },
             [](const std::string&) { return true; }};
  auto vols = Volumes(sys);
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->size(), 100u);
  EXPECT_TRUE(std::is_sorted(vols->begin(), vols->end(), [](auto& a, auto& b) { return a.Path < b.Path; }));
  for (const auto& v : *vols) EXPECT_FALSE(v.Path.starts_with("/a/b/")) << v.Path;
}

TEST(Volumes, FailsOnlyWithoutTheMountTable) {
  // The other callbacks are null: calling one would throw, so this also shows that nothing is
  // asked once the table fails.
  System sys{[] { return Result<std::string>(fail(Error("open /proc/self/mountinfo: permission denied"))); }, nullptr,
             nullptr};
  auto vols = Volumes(sys);
  ASSERT_FALSE(vols);
  EXPECT_EQ(vols.error().text(), "open /proc/self/mountinfo: permission denied");
}

// Uses the real system calls, so it checks only a relation that holds whatever disks are present.
TEST(Volumes, MeasuresThisMachine) {
  auto vols = Volumes();
  ASSERT_TRUE(vols) << vols.error().text();
  for (const auto& v : *vols) EXPECT_GE(v.TotalBytes, v.FreeBytes) << v.Path;
}

}  // namespace
}  // namespace velmora::diskspace
