/*
 * Checks how paths are assigned to volumes and how the space needed on each is added up. A fixed
 * mount table feeds the lookup of volumes directly, and also backs a small file system in memory
 * whose hooks replace the system calls behind Check. The error cases change that file system
 * before the call and compare whole messages. The last test runs Check against the real machine,
 * where only relations between the numbers can be known.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/oserror.h"
#include "diskspace/diskspace.h"
#include "tests/support/tempdir.h"

namespace velmora::diskspace {
namespace {

// A root disk, a data disk mounted at /srv/datos with a folder of it bound a
// second time at /mnt/otra, two disks mounted one over the other at
// /mnt/vieja, and a memory file system.
const char kMounts[] =
    "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
    "25 21 8:17 / /srv/datos rw - ext4 /dev/sdb1 rw\n"
    "26 21 8:17 /datos /mnt/otra rw - ext4 /dev/sdb1 rw\n"
    "27 21 8:33 / /mnt/vieja rw - xfs /dev/sdc1 rw\n"
    "28 21 8:49 / /mnt/vieja rw - xfs /dev/sdd1 rw\n"
    "29 21 0:30 / /tmp rw - tmpfs tmpfs rw\n";

// The volume is the mount point that names the disk, and the second path is the same place reached
// through it. /mnt/otra shows the folder /datos of disk 8:17, which is mounted whole at
// /srv/datos, so /mnt/otra/y becomes /srv/datos, then /datos, then /y.
TEST(Locate, NamesTheVolumeAndThePathThroughIt) {
  auto mounts = parseMountInfo(kMounts);
  struct Case {
    std::string path, volume, through;
  } cases[] = {
      {"/", "/", "/"},
      {"/home/ana", "/", "/home/ana"},
      {"/srv/datos", "/srv/datos", "/srv/datos"},
      {"/srv/datos/a/b", "/srv/datos", "/srv/datos/a/b"},
      {"/srv/datosx", "/", "/srv/datosx"},  // not inside /srv/datos
      // A bind's second name becomes the first.
      {"/mnt/otra", "/srv/datos", "/srv/datos/datos"},
      {"/mnt/otra/y", "/srv/datos", "/srv/datos/datos/y"},
      // The later of two mounts at one place hides the earlier.
      {"/mnt/vieja/z", "/mnt/vieja", "/mnt/vieja/z"},
      {"/tmp/t", "/tmp", "/tmp/t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto where = locate(mounts, c.path);
    ASSERT_TRUE(where);
    EXPECT_EQ(where->volume, c.volume);
    EXPECT_EQ(where->path, c.through);
  }
  // With no mount at "/", a path outside the listed mounts has no volume.
  EXPECT_FALSE(locate(parseMountInfo("25 21 8:17 / /srv/datos rw - ext4 /dev/sdb1 rw\n"), "/home"));
}

// A file system in memory: the folders that exist, the links among them and
// the space of each volume, reached through any folder on it.
struct FakeTree {
  // Lookups succeed only for these. /home is absent, so a need below it climbs to "/".
  std::set<std::string> dirs = {"/", "/srv", "/srv/datos", "/srv/datos/a", "/srv/datos/datos",
                                "/mnt", "/mnt/otra", "/tmp", "/enlace"};
  // Only an exact path is resolved, so a link takes effect once the climb has stopped at the link
  // itself.
  std::map<std::string, std::string> links = {{"/enlace", "/srv/datos/a"}};
  // Takes precedence over dirs, so a folder that exists can still fail.
  std::map<std::string, int> errors;  // errno of a lookup
  // Total and free bytes by volume. A volume missing here makes the space hook throw, so tests
  // must keep to these three.
  std::map<std::string, Space> spaces = {{"/", {1000, 600}}, {"/srv/datos", {5000, 100}}, {"/tmp", {64, 64}}};
  std::vector<std::string> measured;
  bool mountTableFails = false;
  bool spaceFails = false;

  // The hooks point to this tree, which must live as long as the System is used.
  System system() {
    System sys;
    sys.mountInfo = [this]() -> Result<std::string> {
      if (mountTableFails) return fail(Error("open /proc/self/mountinfo: permission denied"));
      return std::string(kMounts);
    };
    sys.lookup = [this](const std::string& p) {
      if (auto e = errors.find(p); e != errors.end()) return osError("stat", p, e->second);
      return dirs.contains(p) ? Error() : osError("stat", p, ENOENT);
    };
    sys.realPath = [this](const std::string& p) -> Result<std::string> {
      auto l = links.find(p);
      return l == links.end() ? p : l->second;
    };
    sys.space = [this](const std::string& p) -> Result<Space> {
      // Noted before any failure, so failed measurements are recorded as well.
      measured.push_back(p);
      if (spaceFails) return fail(osError("statvfs", p, EIO));
      // Finds the volume itself, which lets any folder on it be measured, as with statvfs.
      auto where = locate(parseMountInfo(kMounts), p);
      return spaces.at(where->volume);
    };
    return sys;
  }
};

TEST(Check, PlacesNeedsOnVolumesInFirstMetOrder) {
  FakeTree tree;
  // Four needs land on the data disk, 70 + 20 + 30 + 5 = 125 bytes, although one comes through the
  // bind, one through the link and one through a path with dots. With 100 bytes free, that volume
  // is insufficient.
  auto usage = Check({{"/tmp/nuevo/sub", 10},
                      {"/srv/datos/a", 70},
                      {"/mnt/otra/restaurado", 20},  // the same disk by a bind
                      {"/enlace/x/y", 30},           // a link into it, below folders still to make
                      {"/srv//./datos/../datos/b", 5},
                      {"/home/nadie/aun", 1}},
                     tree.system());
  ASSERT_TRUE(usage) << usage.error().text();
  ASSERT_EQ(usage->size(), 3u);
  EXPECT_EQ((*usage)[0].Path, "/tmp");
  EXPECT_EQ((*usage)[0].RequiredBytes, 10);
  EXPECT_EQ((*usage)[1].Path, "/srv/datos");
  EXPECT_EQ((*usage)[1].RequiredBytes, 125);
  EXPECT_EQ((*usage)[1].TotalBytes, 5000u);
  EXPECT_EQ((*usage)[1].FreeBytes, 100u);
  EXPECT_TRUE((*usage)[1].Insufficient());
  EXPECT_EQ((*usage)[2].Path, "/");
  EXPECT_EQ((*usage)[2].RequiredBytes, 1);
  EXPECT_FALSE((*usage)[2].Insufficient());
  // Each volume measured once, through the folder the need found.
  EXPECT_EQ(tree.measured, (std::vector<std::string>{"/tmp", "/srv/datos/a", "/"}));
}

// The messages differ in what they name: the requested path when its volume is unknown, the folder
// when a lookup fails, and the volume together with the measured folder when its space cannot be
// read.
TEST(Check, ErrorsNameWhatCouldNotBeRead) {
  struct Case {
    std::string name;
    std::function<void(FakeTree&)> setup;
    std::string path;
    std::string text;
  } cases[] = {
      {"no ancestor", [](FakeTree& t) { t.dirs.clear(); }, "/a/b", "ningún ancestro de / existe"},
      {"access denied counts as missing",
       [](FakeTree& t) {
         // Every level up to the root must be denied, because the climb passes over a denied
         // folder and would stop at the first readable one. The message then names "/", where the
         // climb ended.
         t.errors["/srv/datos/a"] = EACCES;
         t.errors["/srv/datos"] = EACCES;
         t.errors["/srv"] = EACCES;
         t.errors["/"] = EACCES;
       },
       "/srv/datos/a", "ningún ancestro de / existe"},
      {"other lookup failure", [](FakeTree& t) { t.errors["/srv/datos/a"] = EIO; }, "/srv/datos/a/x",
       "no se pudo leer /srv/datos/a: stat /srv/datos/a: input/output error"},
      {"relative path", [](FakeTree&) {}, "datos/x", "no se pudo leer datos/x: no es una ruta absoluta"},
      {"mount table", [](FakeTree& t) { t.mountTableFails = true; }, "/srv/datos/a",
       "no se pudo averiguar el volumen de /srv/datos/a: open /proc/self/mountinfo: permission denied"},
      {"space", [](FakeTree& t) { t.spaceFails = true; }, "/srv/datos/a/x",
       "no se pudo medir el espacio libre de /srv/datos: statvfs /srv/datos/a: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new tree, so the failures set up by one do not reach the next.
    FakeTree tree;
    c.setup(tree);
    auto usage = Check({{c.path, 1}}, tree.system());
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error().text(), c.text);
  }
}

TEST(Check, MeasuresThisMachine) {
  testing::TempDir dir("velmora-check");
  std::filesystem::create_directories(dir.file("a"));
  std::filesystem::create_symlink(dir.file("a"), dir.file("enlace"));
  // A need of zero bytes is used just to learn the volume of the temporary folder, which differs
  // between machines.
  auto here = Check({{dir.path(), 0}});
  ASSERT_TRUE(here) << here.error().text();
  // An existing folder, folders still to be made behind a link, and a missing path must all end on
  // that one volume, with 1000 + 24 + 1 = 1025 bytes.
  auto usage = Check({{dir.file("a"), 1000}, {dir.file("enlace/nueva/carpeta"), 24}, {dir.file("falta/x"), 1}});
  ASSERT_TRUE(usage) << usage.error().text();
  ASSERT_EQ(usage->size(), 1u);
  EXPECT_EQ((*usage)[0].Path, (*here)[0].Path);
  EXPECT_EQ((*usage)[0].RequiredBytes, 1025);
  EXPECT_GE((*usage)[0].TotalBytes, (*usage)[0].FreeBytes);
  EXPECT_GT((*usage)[0].TotalBytes, 0u);
}

}  // namespace
}  // namespace velmora::diskspace
