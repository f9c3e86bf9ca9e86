#include "base/files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/oserror.h"
#include "tests/support/tempdir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(FilesTest, PathHelpers) {
  EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(joinPath("/", "b"), "/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(parentDir("/a/b/"), "/a");
  EXPECT_EQ(parentDir("/a"), "/");
  EXPECT_EQ(parentDir("a"), ".");
}

TEST(FilesTest, AtomicWriteReplacesAndLeavesNothingBehind) {
  testing::TempDir tmp("velmora-atomic");
  fs::path dir = tmp.path();
  ASSERT_FALSE(writeFileAtomic(dir, "x.json", "uno"));
  ASSERT_FALSE(writeFileAtomic(dir, "x.json", "dos"));
  EXPECT_EQ(*readFile(dir / "x.json"), "dos");
  struct stat st;
  ASSERT_EQ(stat((dir / "x.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  auto missing = readFile(dir / "nada");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(*readFile(dir / "x.json", 2), "do");
}

TEST(FilesTest, RandomHexAndSha256) {
  auto a = randomHex(32), b = randomHex(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velmora
