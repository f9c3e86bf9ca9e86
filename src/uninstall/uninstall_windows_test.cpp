// The Windows halves of the removal against the real system: a service of
// the test's own through the control manager, the command interpreter's
// delayed deletion, and the helper's log in a temporary folder.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/wide.h"
#include "tests/support/tempdir.h"
#include "uninstall/scm.h"
#include "uninstall/uninstall.h"

namespace velmora::uninstall {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// A stopped service that is never started: what Remove must find and delete.
TEST(SCM, FindsStopsAndDeletesTheService) {
  SCM scm;
  scm.Name = "velmora-prueba-" + *randomHex(4);
  EXPECT_EQ(scm.Installed(Context::background()), false);
  EXPECT_FALSE(scm.Remove(Context::background()));  // nothing to do

  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  ASSERT_TRUE(m) << GetLastError();
  SC_HANDLE s = CreateServiceW(m, widen(scm.Name).c_str(), widen(scm.Name).c_str(), SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                               L"C:\\windows\\system32\\cmd.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(s) << GetLastError();
  CloseServiceHandle(s);
  CloseServiceHandle(m);

  EXPECT_EQ(scm.Installed(Context::background()), true);
  Error err = scm.Remove(Context::background());
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(scm.Installed(Context::background()), false);
}

TEST(DeleteLater, TheInterpreterDeletesTheFolderAfterAFewSeconds) {
  testing::TempDir dir("velmora-uninstall");
  std::string target = dir.dir("velmora-uninstall-x y");
  std::ofstream(target + "/agent.exe") << "copia";
  ASSERT_FALSE(deleteLater(target));
  EXPECT_TRUE(fs::exists(target));  // the helper still has time to end
  EXPECT_TRUE(eventually([&] { return !fs::exists(target); }, 30s));

  // What the interpreter would read otherwise than as a name is refused.
  for (const char* odd : {"C:/tmp/%PATH%", "C:/tmp/a\" & del x \"", ""}) EXPECT_TRUE(deleteLater(odd)) << odd;
}

TEST(HelperLog, AppendsToItsFileAndAvoidsAnythingElseUnderItsName) {
  testing::TempDir dir("velmora-uninstall");
  std::string path;
  {
    auto sink = OpenHelperLog(dir.path(), path);
    ASSERT_TRUE(sink);
    EXPECT_EQ(path, dir.path() + "/velmora-uninstall.log");
    sink->write("uno\n");
  }
  {
    auto sink = OpenHelperLog(dir.path(), path);
    ASSERT_TRUE(sink);
    sink->write("dos\n");
  }
  EXPECT_EQ(*readFile(path), "uno\ndos\n");

  // A folder under the log's name: the log goes to a private folder instead.
  testing::TempDir other("velmora-uninstall");
  fs::create_directories(other.path() + "/velmora-uninstall.log");
  auto sink = OpenHelperLog(other.path(), path);
  ASSERT_TRUE(sink);
  EXPECT_NE(path, other.path() + "/velmora-uninstall.log");
  EXPECT_TRUE(path.starts_with(other.path() + "/velmora-uninstall-")) << path;
  sink->write("tres\n");
  sink.reset();
  EXPECT_EQ(*readFile(path), "tres\n");
}

}  // namespace
}  // namespace velmora::uninstall
