#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/wide.h"
#include "logfile/logfile.h"
#include "tests/support/tempdir.h"

namespace velmora::logfile {
namespace {

// Windows paths as users write them: backslashes and letters outside ASCII.
TEST(LogFileWindowsTest, BackslashedNonAsciiPathRotates) {
  testing::TempDir tmp("velmora-log");
  std::string dir = tmp.path() + "\\registros ñ\\año";
  auto f = Open(dir + "\\agent.log", 100);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ((*f)->signalFd(), -1);
  EXPECT_EQ((*f)->Write(std::string(90, 'a')).first, 90u);
  EXPECT_EQ((*f)->Write(std::string(20, 'b')).first, 20u);
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(*readFile(dir + "\\agent.1.log"), std::string(90, 'a'));
  EXPECT_EQ(*readFile(dir + "\\agent.log"), std::string(20, 'b'));
}

// An administrator's viewer keeps the log open while the agent writes; it
// must neither be refused nor stop the rotation when it shares deletion.
TEST(LogFileWindowsTest, AnOpenViewerNeitherFailsNorStopsTheRotation) {
  testing::TempDir tmp("velmora-log");
  std::string path = tmp.file("agent.log");
  auto f = Open(path, 100);
  ASSERT_TRUE(f) << f.error().text();
  (*f)->Write(std::string(90, 'a'));
  HANDLE viewer = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE) << GetLastError();
  auto [n, err] = (*f)->Write(std::string(20, 'b'));  // rotates under the viewer
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(n, 20u);
  char buf[128];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(viewer, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), std::string(90, 'a')) << "the viewer follows the older generation";
  CloseHandle(viewer);
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(*readFile(tmp.file("agent.1.log")), std::string(90, 'a'));
  EXPECT_EQ(*readFile(path), std::string(20, 'b'));
}

}  // namespace
}  // namespace velmora::logfile
