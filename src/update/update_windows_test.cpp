// The Windows swap, in folders whose names are not ASCII: the old file moved
// aside as ".prev" and the new one moved in, a move that fails put back, and
// the restore of every state a swap can leave.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/oserror.h"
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

class WindowsSwap : public ::testing::Test {
 protected:
  testing::TempDir dir_{"velmora-update"};
  std::string bin_ = dir_.dir("Programas de Núñez");
  std::string cur_ = bin_ + "/agent.exe", staged_ = bin_ + "/.update/velmora-agent.exe";
};

TEST_F(WindowsSwap, MovesTheOldFileAsideAndTheNewOneIn) {
  std::filesystem::create_directories(utf8Path(bin_ + "/.update"));
  put(cur_, "old");
  put(staged_, "new");
  ASSERT_FALSE(replace({cur_, staged_}));
  EXPECT_EQ(slurp(cur_), "new");
  EXPECT_EQ(slurp(cur_ + ".prev"), "old");
  EXPECT_FALSE(exists(staged_));

  // And back: the new one kept as ".failed" (an older one replaced).
  put(cur_ + ".failed", "from an earlier rollback");
  ASSERT_FALSE(restore(cur_));
  EXPECT_EQ(slurp(cur_), "old");
  EXPECT_EQ(slurp(cur_ + ".failed"), "new");
  EXPECT_FALSE(exists(cur_ + ".prev"));
}

TEST_F(WindowsSwap, ANewFileThatCannotMoveInPutsTheOldOneBack) {
  put(cur_, "old");
  Error err = replace({cur_, staged_});  // nothing staged
  EXPECT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrNotExist)) << err.text();
  EXPECT_EQ(slurp(cur_), "old");
  EXPECT_FALSE(exists(cur_ + ".prev"));

  // Where the old file cannot even be moved aside, nothing changes.
  put(staged_ = bin_ + "/staged.exe", "new");
  std::filesystem::create_directories(utf8Path(cur_ + ".prev/x"));
  EXPECT_TRUE(replace({cur_, staged_}));
  EXPECT_EQ(slurp(cur_), "old");
  EXPECT_EQ(slurp(staged_), "new");
}

// What each step of a swap leaves, restored.
TEST_F(WindowsSwap, RestoreBringsBackTheOldFileFromEveryStep) {
  struct Case {
    const char* name;
    const char* current;  // nullptr: no file at the path
    const char* prev;     // nullptr: none
    std::string want;
    const char* failed;  // what ".failed" holds after; nullptr: none
  } cases[] = {
      {"nothing swapped", "old", nullptr, "old", nullptr},
      {"moved aside, the new one not in yet", nullptr, "old", "old", nullptr},
      {"swapped", "new", "old", "old", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", ".prev", ".failed"}) std::filesystem::remove(utf8Path(cur_ + suffix));
    if (c.current) put(cur_, c.current);
    if (c.prev) put(cur_ + ".prev", c.prev);
    ASSERT_FALSE(restore(cur_));
    EXPECT_EQ(slurp(cur_), c.want);
    EXPECT_FALSE(exists(cur_ + ".prev"));
    EXPECT_EQ(slurp(cur_ + ".failed"), c.failed ? c.failed : "<none>");
  }
}

TEST_F(WindowsSwap, RollbackThatCannotRestoreKeepsTheRecord) {
  std::string state = dir_.dir("estado");
  put(cur_, "new");
  put(cur_ + ".prev", "old");
  Pending p{"r", "j", "v1.0.0", "v1.1.0", {cur_}, {}, 1, ""};
  ASSERT_FALSE(Save(state, p));
  // A folder where the failed file must go: the old one cannot come back.
  std::filesystem::create_directories(utf8Path(cur_ + ".failed/x"));
  EXPECT_TRUE(Rollback(p, state, "motivo"));
  EXPECT_EQ(p.Failure, "");
  auto back = Load(state);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Failure, "");
  EXPECT_EQ(slurp(cur_), "new");

  std::filesystem::remove_all(utf8Path(cur_ + ".failed"));
  ASSERT_FALSE(Rollback(p, state, "motivo"));
  EXPECT_EQ(slurp(cur_), "old");
  back = Load(state);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Failure, "motivo");
}

TEST(WindowsCleanup, FindsWhatIsLeftInFoldersNamedInAnyScript) {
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
