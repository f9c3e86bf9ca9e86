/*
 * Checks the embedded zones twice: in this process against the machine's own files, and in a child
 * process that can't fall back on them. The parent test hides the system database as far as its
 * rights allow, then runs this same binary again with a filter that picks the disabled test. The
 * child's exit status carries the result back.
 */
#include "uploadlimit/zoneinfo.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/support/tempdir.h"
#include "uploadlimit/schedule.h"

namespace velmora::uploadlimit {
namespace {

namespace fs = std::filesystem;
constexpr char kSystemZones[] = "/usr/share/zoneinfo";
constexpr char kChildSwitch[] = "VELMORA_ZONEINFO_CHILD";

TEST(ZoneInfo, HoldsTheZonesOfTheBuildMachine) {
  EXPECT_FALSE(embeddedZoneVersion().empty());
  for (const char* name : {"Europe/Madrid", "America/Argentina/Buenos_Aires", "UTC", "Asia/Kolkata"}) {
    SCOPED_TRACE(name);
    auto data = embeddedZone(name);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->substr(0, 4), "TZif");
    // The machine that runs the test may have no zone files, so the comparison is made only where
    // the file can be read.
    auto file = readFile(std::string(kSystemZones) + "/" + name);
    if (file) {
      EXPECT_EQ(*data, *file);
    }
  }
  // Links share their target's bytes.
  ASSERT_TRUE(embeddedZone("US/Eastern"));
  EXPECT_EQ(*embeddedZone("US/Eastern"), *embeddedZone("America/New_York"));
  // None of these is a name in the table: paths, other files of the zoneinfo folder, a bare
  // directory, the empty name and a wrong case. loadZone has to refuse them too, instead of
  // letting cctz look them up.
  for (const char* name : {"localtime", "posix/Europe/Madrid", "right/UTC", "zone.tab", "tzdata.zi", "Europe", "",
                           "/usr/share/zoneinfo/UTC", "../zoneinfo/UTC", "europe/madrid"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(embeddedZone(name));
    EXPECT_FALSE(loadZone(name));
  }
}

// Checks the zones with the machine's database out of reach. Disabled: runs
// only in the child that ZoneInfo.ResolvesWithoutTheSystemFolder starts.
TEST(ZoneInfo, DISABLED_ChildWithoutSystemFolder) {
  const char* hidden = std::getenv(kChildSwitch);
  ASSERT_TRUE(hidden);
  std::cerr << "system zone folder hidden by " << hidden << "\n";
  // Only the mount really hides the folder, so only then can its absence be checked; in the
  // "tzdir" case the files may still be there.
  if (std::string(hidden) == "mount") {
    struct stat st;
    ASSERT_NE(stat("/usr/share/zoneinfo/Europe/Madrid", &st), 0) << "the system folder is still visible";
  }
  const char* tzdir = std::getenv("TZDIR");
  ASSERT_TRUE(tzdir);
  ASSERT_TRUE(fs::is_empty(tzdir));

  struct Case {
    const char* zone;
    const char* utc;   // a moment
    int hour, minute;  // its wall time in the zone
  };
  // All moments are 12:00 UTC. Buenos Aires is at -3 all year, so 9:00 both times; Madrid is at +1
  // in January and +2 in July, so 13:00 and 14:00, which shows that the summer-time rules are
  // read; Kathmandu's +5:45 gives 17:45 and covers an offset that isn't whole hours.
  const Case cases[] = {
      {"America/Argentina/Buenos_Aires", "2025-01-15T12:00:00Z", 9, 0},
      {"America/Argentina/Buenos_Aires", "2025-07-15T12:00:00Z", 9, 0},
      {"Europe/Madrid", "2025-01-15T12:00:00Z", 13, 0},
      {"Europe/Madrid", "2025-07-15T12:00:00Z", 14, 0},
      {"Asia/Kathmandu", "2025-07-15T12:00:00Z", 17, 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.utc);
    auto tz = loadZone(c.zone);
    ASSERT_TRUE(tz) << tz.error().text();
    auto t = parseRFC3339(c.utc);
    ASSERT_TRUE(t);
    auto cs = cctz::convert(std::chrono::floor<std::chrono::seconds>(*t), *tz);
    EXPECT_EQ(cs.hour(), c.hour);
    EXPECT_EQ(cs.minute(), c.minute);
    // The schedule reads its zone the same way.
    auto s = NewSchedule(
        c.zone, 0, {{.Days = std::vector<int>{0, 1, 2, 3, 4, 5, 6}, .From = "00:00", .To = "00:00", .LimitKiBps = 7}});
    ASSERT_TRUE(s) << s.error().text();
  }
  EXPECT_FALSE(NewSchedule("Mars/Olympus_Mons", 0, {}));
}

TEST(ZoneInfo, ResolvesWithoutTheSystemFolder) {
  // Lives in the parent until the child has been waited for, since the child's TZDIR points at it.
  testing::TempDir empty("velmora-tz");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A mount namespace of its own with an empty folder over the system's
    // database, when allowed (root); TZDIR on an empty folder in any case.
    const char* hidden = "tzdir";
    // The order matters: first a namespace of its own, then private propagation, so that the tmpfs
    // doesn't spread to the rest of the machine. Any step that is refused leaves "tzdir" in place
    // and the test goes on with the weaker check.
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", kSystemZones, "tmpfs", MS_RDONLY, "size=4k") == 0)
      hidden = "mount";
    setenv(kChildSwitch, hidden, 1);
    setenv("TZDIR", empty.path().c_str(), 1);
    setenv("TZ", "UTC", 1);
    // A fresh start of the same binary, because zones that cctz has already loaded in this process
    // would stay cached and hide a failed lookup.
    execl("/proc/self/exe", "zoneinfo-child", "--gtest_also_run_disabled_tests",
          "--gtest_filter=ZoneInfo.DISABLED_ChildWithoutSystemFolder", nullptr);
    // Reached only when execl fails. _exit skips destructors and exit handlers, so the forked copy
    // neither removes the parent's folder nor reports test results of its own.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status to read, so this comes first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed; its output is above";
}

}  // namespace
}  // namespace velmora::uploadlimit
