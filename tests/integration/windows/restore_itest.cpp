// Restores by agent.exe and restic.exe under Wine: to the files' own places
// drive by drive and into a new folder, byte for byte; targets in restricted
// folders however they are written; the free space of the real drive.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/integration/windows/jobfixture.h"
#include "tests/support/treefiles.h"

namespace velmora::itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A Unix path through Wine's drive Z: (the Unix root), even inside the prefix's C:.
std::string zDrive(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

class WindowsRestoreTest : public WindowsJobTest {
 protected:
  // A small tree with names in more than one script, backed up once by the
  // running agent; the snapshot's id, empty on failure.
  std::string backUpTree() {
    write("informe anual.txt", "contenido del informe\r\n");
    write("sub/año 2024/datos.bin", testing::randomBytes(300 << 10, 7));
    write("sub/Ελληνικά.docx", testing::randomBytes(10 << 10, 8));
    write("vacío.txt", "");
    if (!agent_) agent_ = startAgent();
    Json res = runJob(backupJob("b-1"));
    EXPECT_EQ(res["status"], "succeeded") << res.dump() << agent_->log().text();
    return res["snapshot"].value("resticSnapshotId", "");
  }
  static Json intoFolder(const std::string& path) { return {{"mode", "directory"}, {"path", path}}; }

  std::unique_ptr<testing::AgentProcess> agent_;
};

TEST_P(WindowsRestoreTest, PutsFilesBackInTheirPlacesAndIntoANewFolderByteForByte) {
  // A second drive: Wine's Z: is the Unix root, so a folder of the test's
  // own under /tmp is Z:\tmp\...
  const std::string other = dir_.dir("otra unidad");
  std::ofstream(other + "/en Z.txt") << "en la otra unidad";
  const std::string otherWindows = wine_.windowsPath(other);
  ASSERT_EQ(otherWindows.substr(0, 3), "Z:\\");
  Json backup = backupJob("b-0");
  backup["policy"]["paths"].push_back(otherWindows);
  agent_ = startAgent();
  Json res = runJob(backup);
  ASSERT_EQ(res["status"], "succeeded") << res.dump() << agent_->log().text();
  std::string twoDrives = res["snapshot"]["resticSnapshotId"];
  std::string snapshot = backUpTree();
  ASSERT_FALSE(snapshot.empty());
  const auto original = testing::filesBelow(dataUnix());
  ASSERT_EQ(original.size(), 4u);

  // Each drive folder of the snapshot (/C, /Z) goes back onto its own drive.
  fs::remove(other + "/en Z.txt");
  write("informe anual.txt", "cambiado");
  res = runJob(restoreJob("r-0", twoDrives, {{"mode", "original"}}));
  EXPECT_EQ(res["status"], "succeeded") << res.dump() << agent_->log().text();
  EXPECT_EQ(readFile(other + "/en Z.txt").value_or(""), "en la otra unidad");
  EXPECT_EQ(readFile(dataUnix() + "/informe anual.txt").value_or(""), "cambiado");  // not in that snapshot

  // Lost and changed files come back where they were.
  fs::remove_all(dataUnix() + "/sub");
  Json job = restoreJob("r-1", snapshot, {{"mode", "original"}});
  job["requiredSpace"] = {{{"path", dataWindows()}, {"bytes", 1 << 20}}};
  res = runJob(job);
  EXPECT_EQ(res["status"], "succeeded") << res.dump() << agent_->log().text();
  EXPECT_EQ(res["errors"], Json::array());
  EXPECT_EQ(testing::filesBelow(dataUnix()), original);
  EXPECT_EQ(steps(events("r-1")), (std::vector<std::string>{"credentials", "restore", "report"}));
  // The free space of the real drive was looked at.
  auto space = agent_->log().logged("espacio libre del volumen de destino");
  ASSERT_EQ(space.size(), 1u) << agent_->log().text();
  EXPECT_EQ(space[0]["volume"], "C:\\");
  EXPECT_GT(space[0]["free"].get<uint64_t>(), 1u << 20);
  EXPECT_GE(space[0]["total"].get<uint64_t>(), space[0]["free"].get<uint64_t>());

  // One folder alone, chosen with a Windows path, back to its place.
  fs::remove_all(dataUnix() + "/sub/año 2024");
  write("vacío.txt", "ya no vacío");
  Json part = restoreJob("r-1b", snapshot, {{"mode", "original"}});
  part["include"] = {dataWindows() + "\\sub\\año 2024"};
  res = runJob(part);
  EXPECT_EQ(res["status"], "succeeded") << res.dump() << agent_->log().text();
  EXPECT_EQ(readFile(dataUnix() + "/sub/año 2024/datos.bin").value_or(""), original.at("sub/año 2024/datos.bin"));
  EXPECT_EQ(readFile(dataUnix() + "/vacío.txt").value_or(""), "ya no vacío");  // not chosen
  write("vacío.txt", "");

  // Into a folder that does not exist yet: the drive's folder holds the tree.
  const std::string target = folder_->windowsFile("restaurado\\nuevo");
  res = runJob(restoreJob("r-2", snapshot, intoFolder(target)));
  EXPECT_EQ(res["status"], "succeeded") << res.dump() << agent_->log().text();
  std::string rest = dataWindows().substr(2);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  EXPECT_EQ(testing::filesBelow(folder_->unixFile("restaurado/nuevo/C" + rest)), original);

  // Only one subfolder, chosen with a Windows path.
  Json one = restoreJob("r-3", snapshot, intoFolder(folder_->windowsFile("solo")));
  one["include"] = {dataWindows() + "\\sub\\año 2024"};
  res = runJob(one);
  EXPECT_EQ(res["status"], "succeeded") << res.dump() << agent_->log().text();
  auto only = testing::filesBelow(folder_->unixFile("solo/C" + rest));
  EXPECT_EQ(only,
            (std::map<std::string, std::string>{{"sub/año 2024/datos.bin", original.at("sub/año 2024/datos.bin")}}));
}

TEST_P(WindowsRestoreTest, RefusesRestrictedFoldersHoweverTheyAreWrittenAndTooLittleSpace) {
  std::string snapshot = backUpTree();
  ASSERT_FALSE(snapshot.empty());
  const std::string state = stateDir();  // restricted: the agent's own folder
  std::string upper = state, slashes = state;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  std::string lowerDrive = state;
  lowerDrive[0] = 'c';
  struct Case {
    std::string name;
    Json job;
    std::string says;  // in the error
  };
  std::vector<Case> cases = {
      {"inside, in other letter case", restoreJob("x-1", snapshot, intoFolder(upper + "\\RESTAURADO")),
       "que está dentro de la carpeta restringida"},
      {"inside, small drive letter", restoreJob("x-2", snapshot, intoFolder(lowerDrive + "\\r")),
       "que está dentro de la carpeta restringida"},
      {"inside, with forward slashes", restoreJob("x-3", snapshot, intoFolder(slashes + "/r")),
       "que está dentro de la carpeta restringida"},
      {"inside, in the \\\\?\\ form", restoreJob("x-4", snapshot, intoFolder("\\\\?\\" + state + "\\r")),
       "que está dentro de la carpeta restringida"},
      {"a folder that holds it", restoreJob("x-5", snapshot, intoFolder(folder_->windows())),
       "que contiene la carpeta restringida"},
      // Wine's Z: is the Unix root: the same folder under a second drive letter.
      {"inside, through another drive", restoreJob("x-7", snapshot, intoFolder(zDrive(folder_->unixFile("estado/r")))),
       "que está dentro de la carpeta restringida"},
  };
  // A folder the API restricts, reached by the restore to the files' places.
  Json api = restoreJob("x-6", snapshot, {{"mode", "original"}});
  api["restrictedPaths"] = {dataWindows() + "\\SUB"};
  cases.push_back({"restricted by the api", api, "que contiene la carpeta restringida"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json res = runJob(c.job);
    EXPECT_EQ(res["status"], "failed") << res.dump();
    ASSERT_EQ(res["errors"].size(), 1u) << res.dump();
    EXPECT_THAT(res["errors"][0].get<std::string>(), HasSubstr(c.says));
  }
  EXPECT_EQ(agent_->log().logged("restauración rechazada: escribiría en una carpeta restringida").size(), cases.size());
  EXPECT_FALSE(fs::exists(folder_->unixFile("estado/r")));
  EXPECT_FALSE(fs::exists(folder_->unixFile("estado/RESTAURADO")));

  // More than the drive holds: refused before restic writes anything.
  Json big = restoreJob("s-1", snapshot, intoFolder(folder_->windowsFile("grande")));
  big["requiredSpace"] = {{{"path", folder_->windowsFile("grande")}, {"bytes", int64_t(1) << 60}}};
  Json res = runJob(big);
  EXPECT_EQ(res["status"], "failed") << res.dump();
  ASSERT_EQ(res["errors"].size(), 1u) << res.dump();
  EXPECT_THAT(res["errors"][0].get<std::string>(), HasSubstr("Espacio insuficiente en C:\\: hacen falta"));
  EXPECT_FALSE(fs::exists(folder_->unixFile("grande/C")));
}

INSTANTIATE_TEST_SUITE_P(Arch, WindowsRestoreTest, WINDOWS_ARCHITECTURES,
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace velmora::itest
