#include "base/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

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

// Records the steps of a replacement, for the order that makes it durable.
class StepLog : public FileSystem {
 public:
  std::vector<std::string> steps;
  Error writeAll(int fd, std::string_view data, const std::string& path) override {
    steps.push_back("write");
    return FileSystem::writeAll(fd, data, path);
  }
  Error sync(int fd, const std::string& path) override {
    steps.push_back("sync");
    return FileSystem::sync(fd, path);
  }
  Error close(int fd, const std::string& path) override {
    steps.push_back("close");
    return FileSystem::close(fd, path);
  }
  Error rename(const std::string& from, const std::string& to) override {
    steps.push_back("rename");
    return FileSystem::rename(from, to);
  }
  Error syncDir(const std::string& dir) override {
    steps.push_back("syncDir " + dir);
    return FileSystem::syncDir(dir);
  }
};

TEST(FilesTest, AtomicWriteSyncsTheFileBeforeTheRenameAndTheFolderAfter) {
  testing::TempDir tmp("velmora-atomic");
  StepLog log;
  ASSERT_FALSE(writeFileAtomic(tmp.path(), "x.json", "uno", log));
  EXPECT_EQ(log.steps, (std::vector<std::string>{"write", "sync", "close", "rename", "syncDir " + tmp.path()}));
  EXPECT_EQ(*readFile(tmp.file("x.json")), "uno");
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
