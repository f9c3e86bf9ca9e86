// What the Windows build does with an update it cannot swap in: it says so
// and changes nothing; and what it leaves to tidy in folders whose names are
// not ASCII.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/support/tempdir.h"
#include "update/internal.h"

namespace velmora::update {
namespace {

void put(const std::string& path, const std::string& text) { std::ofstream(utf8Path(path), std::ios::binary) << text; }

std::string slurp(const std::string& path) {
  auto t = readFile(path);
  return t ? *t : "<none>";
}

bool exists(const std::string& path) { return std::filesystem::exists(utf8Path(path)); }

TEST(WindowsSwap, IsRefusedAndChangesNothing) {
  testing::TempDir dir("velmora-update");
  std::string bin = dir.dir("Programas de Núñez"), state = dir.dir("estado");
  std::string cur = bin + "/agent.exe", staged = bin + "/staged.exe";
  put(cur, "old");
  put(staged, "new");

  Error err = replace({cur, staged});
  EXPECT_EQ(err.text(), cur + ": este agente no sabe reemplazar sus binarios en Windows");
  EXPECT_EQ(slurp(cur), "old");
  EXPECT_EQ(slurp(staged), "new");
  EXPECT_FALSE(exists(cur + ".prev"));

  EXPECT_FALSE(restore(cur));  // nothing was swapped: nothing to undo
  put(cur + ".prev", "older");
  Pending p{"r", "j", "v1.0.0", "v1.1.0", {cur}, {}, 1, ""};
  ASSERT_FALSE(Save(state, p));
  EXPECT_TRUE(Rollback(p, state, "motivo"));
  EXPECT_EQ(p.Failure, "");
  auto back = Load(state);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Failure, "");
  EXPECT_EQ(slurp(cur), "old");
  EXPECT_EQ(slurp(cur + ".prev"), "older");
}

TEST(WindowsSwap, CleanupFindsWhatIsLeftInFoldersNamedInAnyScript) {
  testing::TempDir dir("velmora-update");
  std::string bin = dir.dir("Программы/Velmora");
  put(bin + "/agent.exe", "agent");
  put(bin + "/agent.exe.failed", "failed");
  std::filesystem::create_directories(utf8Path(bin + "/.update"));
  put(bin + "/.update/velmora-agent-windows-386-legacy.exe", "staged");
  Cleanup({bin + "/agent.exe", ""});
  EXPECT_FALSE(exists(bin + "/agent.exe.failed"));
  EXPECT_FALSE(exists(bin + "/.update"));
  EXPECT_EQ(slurp(bin + "/agent.exe"), "agent");
}

}  // namespace
}  // namespace velmora::update
