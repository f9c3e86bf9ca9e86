/*
 * Runs the file functions on Windows, where paths held as UTF-8 must be widened to UTF-16 before
 * each system call. The tests send names through creation, replacement, reading, renaming and
 * removal, then check separators, error identities and digests. Existence is asked of the system
 * directly through exists, so a wrongly converted name shows up even if the helpers agree with
 * each other.
 */
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/oserror.h"
#include "base/wide.h"
#include "tests/support/tempdir.h"

namespace velmora {
namespace {

// True for files and folders alike; a failed attribute query counts as absent.
bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Names with letters outside ASCII reach the system as UTF-16 and come back
// as the same UTF-8.
TEST(FilesWindowsTest, NonAsciiNamesThroughEveryFileFunction) {
  testing::TempDir tmp("velmora-ñ");
  // The last name has a character above U+FFFF, which takes a surrogate pair in UTF-16.
  for (std::string name : {"año", "Ñandú", "数据", "copia 💾"}) {
    SCOPED_TRACE(name);
    // Two levels with the same name make makeDirs create a non-ASCII parent before the folder
    // itself.
    std::string dir = tmp.file(name + "/" + name);
    ASSERT_FALSE(FileSystem::real().makeDirs(dir, 0700));
    ASSERT_FALSE(writeFileAtomic(dir, name + ".json", "uno"));
    ASSERT_FALSE(writeFileAtomic(dir, name + ".json", "dos"));  // over the old one
    auto got = readFile(dir + "/" + name + ".json");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "dos");

    std::string moved = dir + "/otro " + name;
    ASSERT_FALSE(FileSystem::real().rename(dir + "/" + name + ".json", moved));
    EXPECT_TRUE(exists(moved));
    ASSERT_FALSE(FileSystem::real().remove(moved));
    EXPECT_FALSE(exists(moved));

    std::string kept;
    {
      auto folder = TempFolder::make(dir, name + "-");
      ASSERT_TRUE(folder) << folder.error().text();
      // The path is copied out because it is checked after the folder's owner is gone.
      kept = folder->path();
      ASSERT_FALSE(writeFileAtomic(kept, "dentro", "x"));
      EXPECT_TRUE(exists(kept + "/dentro"));
    }
    EXPECT_FALSE(exists(kept));
  }
}

TEST(FilesWindowsTest, ParentDirTakesBothSeparators) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\ProgramData\\Velmora\\logs\\agent.log", "C:\\ProgramData\\Velmora\\logs"},
      {"C:\\ProgramData\\Velmora/logs\\", "C:\\ProgramData\\Velmora"},
      {"C:/a\\b", "C:/a"},
      {"C:\\a", "C:"},
      {"\\a", "\\"},
      {"a", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(parentDir(c.in), c.want) << c.in;
  testing::TempDir tmp;
  // Backslashes before both new parts mean makeDirs must split on them to find and create the
  // missing parent.
  std::string deep = tmp.path() + "\\uno ñ\\dos";
  ASSERT_FALSE(FileSystem::real().makeDirs(deep, 0700));
  EXPECT_TRUE(exists(deep));
}

TEST(FilesWindowsTest, FailuresAreTestable) {
  testing::TempDir tmp;
  auto missing = readFile(tmp.file("nada"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().text();
  Error gone = FileSystem::real().remove(tmp.file("nada"));
  EXPECT_TRUE(Is(gone, ErrNotExist)) << gone.text();
  // rfind from position 0 matches only at the start, so the text must begin with the step and the
  // path.
  EXPECT_EQ(gone.text().rfind("remove " + tmp.file("nada") + ": ", 0), 0u) << gone.text();
  EXPECT_TRUE(FileSystem::real().syncDir(tmp.file("nada")));
  auto noParent = TempFolder::make(tmp.file("no/existe"), "x-");
  EXPECT_FALSE(noParent);

  ASSERT_FALSE(writeFileAtomic(tmp.path(), "a", "x"));
  // With limit 0 the file is opened but nothing is read, so the result is an empty string and not
  // an error.
  EXPECT_EQ(*readFile(tmp.file("a"), 0), "");
  auto hex = randomHex(16);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_NE(*hex, *randomHex(16));
  EXPECT_EQ(systemTempDir().find('\\'), std::string::npos);
}

TEST(FilesWindowsTest, DigestsMatchKnownValues) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("ab");
  // The split into ab and c must give the digest of abc.
  h.update("c");
  EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velmora
