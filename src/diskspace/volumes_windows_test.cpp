/*
 * Runs Volumes and Check against a made-up set of Windows drives, then against the drives of the
 * machine the tests run on. FakeServer keeps the drives in plain maps, and system() wraps them in
 * a System whose callbacks look them up at call time. A test can therefore alter the server before
 * or after building the System, but the server has to outlive it. The space callback also logs the
 * paths it is asked about, so the tests can check which roots were measured and how often, as well
 * as the results.
 */
#include <windows.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/oserror.h"
#include "diskspace/diskspace.h"
#include "tests/support/tempdir.h"

namespace velmora::diskspace {
namespace {

// Same layout as the GetLogicalDrives mask: 'A' is bit 0, so 'C' gives 1 << 2 = 4. Takes capital
// letters only.
uint32_t bit(char letter) { return 1u << (letter - 'A'); }

// A server's drives: a card reader that cannot be measured, the system disk,
// an optical drive, a RAM disk, an empty removable drive, a network drive
// and a data disk D: with a volume mounted at D:\Montado.
struct FakeServer {
  uint32_t mask = bit('A') | bit('C') | bit('D') | bit('E') | bit('F') | bit('G') | bit('Z');
  std::map<std::string, unsigned> types = {
      {"A:\\", DRIVE_REMOVABLE}, {"C:\\", DRIVE_FIXED},     {"D:\\", DRIVE_FIXED}, {"E:\\", DRIVE_CDROM},
      {"F:\\", DRIVE_RAMDISK},   {"G:\\", DRIVE_REMOVABLE}, {"Z:\\", DRIVE_REMOTE}};
  std::map<std::string, Space> spaces = {{"C:\\", {1000, 600}}, {"D:\\", {5000, 100}}, {"D:\\Montado\\", {70, 7}},
                                         {"E:\\", {700, 0}},    {"F:\\", {64, 64}},    {"G:\\", {0, 0}},
                                         {"Z:\\", {9000, 9000}}};
  // Folders that exist, spelled exactly as they are looked up: capital drive letter, backslashes,
  // and no trailing separator except at a root.
  std::set<std::string> dirs = {"C:\\", "C:\\Datos", "C:\\Temp", "D:\\", "D:\\Montado", "D:\\Atajo"};
  std::map<std::string, std::string> links = {{"D:\\Atajo", "D:\\Montado"}};
  std::map<std::string, DWORD> errors;  // of a lookup
  std::vector<std::string> measured;
  bool maskFails = false;
  bool volumeFails = false;

  System system() {
    System sys;
    // The callbacks capture this, not copies, so a later change such as maskFails = true shows up
    // in a System already handed out.
    sys.drives = [this]() -> Result<uint32_t> {
      if (maskFails) return fail(winError("GetLogicalDrives", "", ERROR_ACCESS_DENIED));
      return mask;
    };
    sys.driveType = [this](const std::string& root) {
      auto t = types.find(root);
      return t == types.end() ? unsigned{DRIVE_NO_ROOT_DIR} : t->second;
    };
    sys.space = [this](const std::string& p) -> Result<Space> {
      // Logged before the size is looked up, so a failed measurement leaves its trace too.
      measured.push_back(p);
      auto s = spaces.find(p);
      if (s == spaces.end()) return fail(winError("GetDiskFreeSpaceExW", p, ERROR_NOT_READY));
      return s->second;
    };
    sys.lookup = [this](const std::string& p) {
      // A planted error wins over dirs, which lets a folder that exists still fail its lookup.
      if (auto e = errors.find(p); e != errors.end()) return winError("GetFileAttributesW", p, e->second);
      return dirs.contains(p) ? Error() : winError("GetFileAttributesW", p, ERROR_PATH_NOT_FOUND);
    };
    sys.realPath = [this](const std::string& p) -> Result<std::string> {
      auto l = links.find(p);
      return l == links.end() ? p : l->second;
    };
    sys.volumePath = [this](const std::string& p) -> Result<std::string> {
      if (volumeFails) return fail(winError("GetVolumePathNameW", p, ERROR_INVALID_PARAMETER));
      // Stands in for the mount point: D:\Montado and what lies below it belong to their own
      // volume, and other paths to the root in their first three characters, so C:\Datos gives
      // C:\.
      return p.starts_with("D:\\Montado") ? "D:\\Montado\\" : p.substr(0, 3);
    };
    return sys;
  }
};

TEST(VolumesWindows, LocalDrivesWithASizeInLetterOrder) {
  FakeServer server;
  auto vols = Volumes(server.system());
  ASSERT_TRUE(vols) << vols.error().text();
  std::vector<std::string> paths;
  for (const auto& v : *vols) paths.push_back(v.Path);
  // A cannot be measured, E is optical, G is empty, Z is on the network.
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\", "D:\\", "F:\\"}));
  EXPECT_EQ((*vols)[0].TotalBytes, 1000u);
  EXPECT_EQ((*vols)[0].FreeBytes, 600u);
  EXPECT_EQ(server.measured, (std::vector<std::string>{"A:\\", "C:\\", "D:\\", "F:\\", "G:\\"}));

  server.maskFails = true;
  vols = Volumes(server.system());
  ASSERT_FALSE(vols);
  // The Windows code ERROR_ACCESS_DENIED must still match the portable ErrPermission after passing
  // through Volumes.
  EXPECT_TRUE(Is(vols.error(), ErrPermission)) << vols.error().text();
}

// Uses the real system calls, so it asserts only what holds on a machine with a C: drive: sizes
// above zero and free space no larger than the total.
TEST(VolumesWindows, ListsThisMachinesDrives) {
  auto vols = Volumes();
  ASSERT_TRUE(vols) << vols.error().text();
  bool hasC = false;
  for (const auto& v : *vols) {
    SCOPED_TRACE(v.Path);
    EXPECT_GT(v.TotalBytes, 0u);
    EXPECT_GE(v.TotalBytes, v.FreeBytes);
    hasC = hasC || v.Path == "C:\\";
  }
  EXPECT_TRUE(hasC);
}

TEST(CheckWindows, PlacesNeedsOnVolumesInFirstMetOrder) {
  FakeServer server;
  auto usage = Check({{"C:\\Datos", 10},
                      {"D:\\Nuevo\\Sub", 500},   // placed through D:\, its deepest existing folder
                      {"c:/Temp/./x/../y", 20},  // the same volume in other letters
                      {"D:\\Atajo\\x", 3},       // a link onto the mounted volume
                      {"C:\\Temp", 1}},
                     server.system());
  ASSERT_TRUE(usage) << usage.error().text();
  ASSERT_EQ(usage->size(), 3u);
  EXPECT_EQ((*usage)[0].Path, "C:\\");
  // 10 + 20 + 1: the needs of C:\Datos, c:/Temp/./x/../y and C:\Temp add up on one volume.
  EXPECT_EQ((*usage)[0].RequiredBytes, 31);
  EXPECT_EQ((*usage)[0].TotalBytes, 1000u);
  EXPECT_EQ((*usage)[1].Path, "D:\\");
  EXPECT_EQ((*usage)[1].RequiredBytes, 500);
  // 500 bytes needed against 100 free. Check still succeeds, as a shortage is reported in the
  // usage entry and not as an error.
  EXPECT_TRUE((*usage)[1].Insufficient());
  // D:\Atajo is the deepest existing folder of D:\Atajo\x. Its real path is D:\Montado, so the
  // need counts against the mounted volume and not against D:\.
  EXPECT_EQ((*usage)[2].Path, "D:\\Montado\\");
  EXPECT_EQ((*usage)[2].RequiredBytes, 3);
  // Each volume measured once, at its root.
  EXPECT_EQ(server.measured, (std::vector<std::string>{"C:\\", "D:\\", "D:\\Montado\\"}));
}

TEST(CheckWindows, ErrorsNameWhatCouldNotBeRead) {
  // The whole text is compared, which fixes the wording, the path named and the nested system
  // error together. In the volume case these paths differ: the message names the requested
  // C:\Datos\x, the nested error its existing ancestor C:\Datos.
  struct Case {
    std::string name;
    std::function<void(FakeServer&)> setup;
    std::string path;
    std::string text;
  } cases[] = {
      {"no ancestor", [](FakeServer&) {}, "q:\\a\\b", "ningún ancestro de Q:\\ existe"},
      {"no ancestor on a share", [](FakeServer&) {}, "\\\\srv\\sh\\x", "ningún ancestro de \\\\srv\\sh\\ existe"},
      {"access denied counts as missing", [](FakeServer& s) { s.errors["C:\\"] = ERROR_ACCESS_DENIED; }, "C:\\Nada\\x",
       "ningún ancestro de C:\\ existe"},
      {"other lookup failure", [](FakeServer& s) { s.errors["C:\\Datos"] = ERROR_NOT_READY; }, "C:\\Datos\\x",
       "no se pudo leer C:\\Datos: " + winError("GetFileAttributesW", "C:\\Datos", ERROR_NOT_READY).text()},
      {"relative path", [](FakeServer&) {}, "Datos\\x", "no se pudo leer Datos\\x: no es una ruta absoluta"},
      {"drive without separator", [](FakeServer&) {}, "C:Datos", "no se pudo leer C:Datos: no es una ruta absoluta"},
      {"volume", [](FakeServer& s) { s.volumeFails = true; }, "C:\\Datos\\x",
       "no se pudo averiguar el volumen de C:\\Datos\\x: " +
           winError("GetVolumePathNameW", "C:\\Datos", ERROR_INVALID_PARAMETER).text()},
      {"space", [](FakeServer& s) { s.spaces.erase("C:\\"); }, "C:\\Datos",
       "no se pudo medir el espacio libre de C:\\: " + winError("GetDiskFreeSpaceExW", "C:\\", ERROR_NOT_READY).text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since setup breaks it in ways that would leak into the next one.
    FakeServer server;
    c.setup(server);
    auto usage = Check({{c.path, 1}}, server.system());
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error().text(), c.text);
  }
}

TEST(CheckWindows, MeasuresThisMachine) {
  testing::TempDir dir("velmora-check");
  std::string here = dir.dir("a");
  auto volume = realSystem().volumePath(here);
  ASSERT_TRUE(volume) << volume.error().text();
  EXPECT_EQ(*volume, "C:\\");
  // The second path does not exist and is counted through its nearest existing ancestor, on the
  // same volume: 1000 + 24 = 1024 in a single entry.
  auto usage = Check({{here, 1000}, {dir.file("falta/nueva/carpeta"), 24}});
  ASSERT_TRUE(usage) << usage.error().text();
  ASSERT_EQ(usage->size(), 1u);
  EXPECT_EQ((*usage)[0].Path, "C:\\");
  EXPECT_EQ((*usage)[0].RequiredBytes, 1024);
  EXPECT_GT((*usage)[0].TotalBytes, 0u);
  EXPECT_GE((*usage)[0].TotalBytes, (*usage)[0].FreeBytes);
}

}  // namespace
}  // namespace velmora::diskspace
