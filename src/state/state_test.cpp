/*
 * Exercises saving and loading in real temporary folders. FaultFs passes its calls on to the real
 * file system except at one step, and together with the restrictDir hook it lets a test break a
 * save at each point in turn. names lists a folder, so that whatever a failed save leaves behind
 * shows up. kOld and kNew differ in every field, so a mix of the two cannot pass for either.
 */
#include "state/state.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/support/tempdir.h"

namespace velmora::state {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, and the caller compares the whole list.
  std::sort(out.begin(), out.end());
  return out;
}

// A file system that fails at one named step.
class FaultFs : public FileSystem {
 public:
  explicit FaultFs(std::string step) : step_(std::move(step)) {}
  Error makeDirs(const std::string& d, mode_t m) override {
    return step_ == "directory" ? Error("mkdir falló") : FileSystem::makeDirs(d, m);
  }
  Result<int> createTemp(const std::string& d, const std::string& p, mode_t m, std::string& path) override {
    if (step_ == "create") return fail(Error("create falló"));
    return FileSystem::createTemp(d, p, m, path);
  }
  Error writeAll(int fd, std::string_view data, const std::string& path) override {
    if (step_ == "write") {
      // Half the data really reaches the file before the error, so the test would notice a partial
      // file put in place or left behind.
      EXPECT_FALSE(FileSystem::writeAll(fd, data.substr(0, data.size() / 2), path));  // a torn write
      return Error("write falló");
    }
    return FileSystem::writeAll(fd, data, path);
  }
  Error sync(int fd, const std::string& path) override {
    return step_ == "sync" ? Error("fsync falló") : FileSystem::sync(fd, path);
  }
  Error close(int fd, const std::string& path) override {
    // The descriptor is closed for real even when the step is to fail, so the made-up error leaks
    // none.
    Error e = FileSystem::close(fd, path);
    return step_ == "close" ? Error("close falló") : e;
  }
  Error rename(const std::string& a, const std::string& b) override {
    return step_ == "rename" ? Error("rename falló") : FileSystem::rename(a, b);
  }

 private:
  // One of directory, create, write, sync, close or rename; with another value, such as
  // "restrict", nothing fails here.
  std::string step_;
};

// The empty registration makes encode leave its key out, which the ordered-file test relies on.
const State kOld{"ag-1", "viejo", "vla_old", ""};
const State kNew{"ag-2", "nuevo", "vla_new", std::string(64, 'a')};

TEST(StateTest, LoadDistinguishesMissingFromBroken) {
  TempDir dir;
  auto none = Load(dir.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Cut-off JSON, an array, a number where text belongs, and an empty file, which is not the same
  // as no file.
  for (const char* broken : {"{", "[]", "{\"agentId\": 5}", ""}) {
    SCOPED_TRACE(broken);
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // Load reads it.
    std::ofstream(dir.file("agent.json")) << broken;
    EXPECT_FALSE(Load(dir.path()).has_value());
  }
  // An unknown key is ignored, the order of the keys is free, and the missing registration loads
  // as empty.
  std::ofstream(dir.file("agent.json")) << R"({"extra":1,"token":"vla_x","agentId":"a","name":"n"})";
  auto st = Load(dir.path());
  ASSERT_TRUE(st && *st);
  EXPECT_EQ(**st, (State{"a", "n", "vla_x", ""}));
}

TEST(StateTest, SaveCreatesRestrictedFolderAndOrderedFile) {
  TempDir root;
  // Neither a nor b exists yet, so Save has to create both levels.
  std::string dir = root.file("a/b");
  ASSERT_FALSE(Save(dir, kNew));
#ifndef _WIN32  // Windows: the folder's access list, fsperm's own tests
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/agent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // Compared as exact text, which pins the key order, the indent and the missing final line feed;
  // a parsed comparison would miss all three.
  EXPECT_EQ(*readFile(dir + "/agent.json"),
            "{\n  \"agentId\": \"ag-2\",\n  \"name\": \"nuevo\",\n  \"token\": \"vla_new\",\n"
            "  \"registration\": \"" +
                std::string(64, 'a') + "\"\n}");
  auto back = Load(dir);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, kNew);

  // Saved over kNew's longer file: the registration key must vanish and no tail of the old text
  // may remain.
  ASSERT_FALSE(Save(dir, kOld));
  EXPECT_EQ(*readFile(dir + "/agent.json"),
            "{\n  \"agentId\": \"ag-1\",\n  \"name\": \"viejo\",\n  \"token\": \"vla_old\"\n}");
}

TEST(StateTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  for (std::string step : {"directory", "restrict", "create", "write", "sync", "close", "rename"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    // A good save with the default steps comes first, so that the failing one has an old file to
    // endanger.
    ASSERT_FALSE(Save(dir.path(), kOld));
    std::string before = *readFile(dir.file("agent.json"));
    FaultFs faulty(step);
    SaveSteps steps{&faulty,
                    [&](const std::string&) { return step == "restrict" ? Error("restrict falló") : Error(); }};
    Error err = Save(dir.path(), kNew, steps);
    ASSERT_TRUE(err);
    // Each made-up error holds this word, so finding it shows that the planted failure came back
    // and not some other one.
    EXPECT_NE(err.text().find("falló"), std::string::npos) << err.text();
    EXPECT_EQ(*readFile(dir.file("agent.json")), before);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"agent.json"});
  }
}

#ifdef _WIN32
// The default folder and one an administrator types: backslashes, letters
// outside ASCII, parents still missing.
TEST(StateTest, SaveAndLoadThroughAWindowsPath) {
  TempDir root;
  std::string dir = root.path() + "\\Datos del programa ñ\\Velmora";
  ASSERT_FALSE(Save(dir, kNew));
  auto back = Load(dir);
  ASSERT_TRUE(back && *back) << (back ? "no state" : back.error().text());
  EXPECT_EQ(**back, kNew);
}
#endif

TEST(StateTest, SaveIntoAFileFails) {
  TempDir dir;
  std::ofstream(dir.file("file")) << "x";
  // A plain file already has the folder's name, so no folder can be made there and Save must
  // report it.
  EXPECT_TRUE(Save(dir.file("file"), kOld));
}

}  // namespace
}  // namespace velmora::state
