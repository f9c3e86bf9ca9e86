/*
 * Checks the mode and owner RestrictDir leaves on a real folder, and its error for a missing one.
 */
#include "fsperm/fsperm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace velmora::fsperm {
namespace {

TEST(RestrictDirTest, LeavesOnlyTheOwner) {
  testing::TempDir tmp("velmora-fsperm");
  std::filesystem::path dir = tmp.file("d");
  std::filesystem::create_directory(dir);
  // Opened wide first, so the 0700 below can only come from RestrictDir.
  chmod(dir.c_str(), 0777);
  ASSERT_FALSE(RestrictDir(dir));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // 07777 drops the file type bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  std::filesystem::remove(dir);

  Error err = RestrictDir(dir);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("restringiendo los permisos de " + dir.string() + ": ", 0), 0u) << err.text();
}

}  // namespace
}  // namespace velmora::fsperm
