#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "uploadlimit/zoneinfo_test.h"

namespace velmora::uploadlimit {
namespace {

namespace fs = std::filesystem;
constexpr char kSystemZones[] = "/usr/share/zoneinfo";
constexpr char kChildSwitch[] = "VELMORA_ZONEINFO_CHILD";

// Checks the zones with the machine's database out of reach. Disabled: runs
// only in the child that ZoneInfo.ResolvesWithoutTheSystemFolder starts.
TEST(ZoneInfo, DISABLED_ChildWithoutSystemFolder) {
  const char* hidden = std::getenv(kChildSwitch);
  ASSERT_TRUE(hidden);
  std::cerr << "system zone folder hidden by " << hidden << "\n";
  if (std::string(hidden) == "mount") {
    struct stat st;
    ASSERT_NE(stat("/usr/share/zoneinfo/Europe/Madrid", &st), 0) << "the system folder is still visible";
  }
  const char* tzdir = std::getenv("TZDIR");
  ASSERT_TRUE(tzdir);
  ASSERT_TRUE(fs::is_empty(tzdir));

  expectEmbeddedZonesResolve();
}

TEST(ZoneInfo, ResolvesWithoutTheSystemFolder) {
  testing::TempDir empty("velmora-tz");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A mount namespace of its own with an empty folder over the system's
    // database, when allowed (root); TZDIR on an empty folder in any case.
    const char* hidden = "tzdir";
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", kSystemZones, "tmpfs", MS_RDONLY, "size=4k") == 0)
      hidden = "mount";
    setenv(kChildSwitch, hidden, 1);
    setenv("TZDIR", empty.path().c_str(), 1);
    setenv("TZ", "UTC", 1);
    execl("/proc/self/exe", "zoneinfo-child", "--gtest_also_run_disabled_tests",
          "--gtest_filter=ZoneInfo.DISABLED_ChildWithoutSystemFolder", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed; its output is above";
}

}  // namespace
}  // namespace velmora::uploadlimit
