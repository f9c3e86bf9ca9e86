/*
 * Checks the file helpers against a real file system, looking at what is left on disk as well as
 * at the returned values. Most of the work happens in temporary folders made by each test. To see
 * the order of an atomic replacement, StepLog stands in for the real FileSystem, notes the steps
 * it overrides and forwards them to the base class, so the file is still written.
 */
#include "base/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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
  // A trailing separator does not count as an empty last part, so the parent is /a and not /a/b.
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
  // The rename keeps the temporary file's own mode, so the replaced file ends up with 0600 as
  // well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means that both writes left no temporary file next to x.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  auto missing = readFile(dir / "nada");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // The limit cuts the content without an error: two bytes of dos are do.
  EXPECT_EQ(*readFile(dir / "x.json", 2), "do");
}

TEST(FilesTest, TempFolderIsPrivateAndGoesWithEverythingInIt) {
  testing::TempDir parent;
  std::string path;
  {
    auto made = TempFolder::make(parent.path(), "velmora-x-");
    ASSERT_TRUE(made) << made.error().text();
    // The move empties the path in made, so the folder goes when moved is destroyed at the end of
    // the block, and not twice.
    TempFolder moved = std::move(*made);
    path = moved.path();
    EXPECT_TRUE(path.starts_with(parent.path() + "/velmora-x-")) << path;
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
    fs::create_directories(path + "/a/b");
    std::ofstream(path + "/a/b/c") << "x";
    // A link inside is removed, never followed.
    fs::create_directory_symlink(parent.dir("fuera"), path + "/enlace");
    std::ofstream(parent.file("fuera/queda")) << "y";
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(parent.file("fuera/queda")));
  // The parent folder is missing and make does not create it, so the call fails.
  auto bad = TempFolder::make(parent.file("no/existe"), "x-");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("mkdtemp"), std::string::npos) << bad.error().text();
}

// Records the steps of a replacement, for the order that makes it durable.
class StepLog : public FileSystem {
 public:
  // Steps are added before the real call runs, so one that fails is still listed. Creating and
  // removing files is not recorded.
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
  // Syncing after the rename could leave the new name pointing at data not yet on disk after a
  // power cut; the folder comes last because the rename changes its entries.
  EXPECT_EQ(log.steps, (std::vector<std::string>{"write", "sync", "close", "rename", "syncDir " + tmp.path()}));
  EXPECT_EQ(*readFile(tmp.file("x.json")), "uno");
}

TEST(FilesTest, RandomHexAndSha256) {
  auto a = randomHex(32), b = randomHex(32);
  ASSERT_TRUE(a && b);
  // Each byte becomes two digits, so 32 bytes give 64.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // In pieces, the same digest as whole; nothing at all is the hash of no data.
  Sha256 pieces;
  // The empty piece in the middle must leave the digest unchanged.
  for (std::string_view p : {"a", "", "bc"}) pieces.update(p);
  EXPECT_EQ(pieces.hex(), sha256Hex("abc"));
  EXPECT_EQ(Sha256().hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace velmora
