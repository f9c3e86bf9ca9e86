/*
 * Builds nested folders and a file inside a scope, then checks that leaving the scope removes the
 * tree.
 */
#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

TEST(TempDir, RemovesEverythingInItWhenItDies) {
  std::string path;
  {
    TempDir dir("velmora-tempdir-test");
    path = dir.path();
    std::string sub = dir.dir("a/b");
    EXPECT_EQ(sub, path + "/a/b");
    ASSERT_TRUE(std::filesystem::is_directory(sub));
    // The temporary stream closes at the end of this statement, so no open handle is left when the
    // folder is removed.
    std::ofstream(sub + "/f") << "x";
#ifndef _WIN32  // Windows folders have access lists, not modes
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::owner_all);
#endif
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace velmora::testing
