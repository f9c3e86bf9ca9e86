/*
 * Checks the embedded time zones by converting known moments, comparing their bytes with the build
 * machine's files and trying names that must be refused. expectEmbeddedZonesResolve is shared: it
 * stays outside the unnamed namespace so that the tests of each system can call it after hiding
 * the zone files.
 */
#include "uploadlimit/zoneinfo.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/timefmt.h"
#include "uploadlimit/schedule.h"
#include "uploadlimit/zoneinfo_test.h"

namespace velmora::uploadlimit {

void expectEmbeddedZonesResolve() {
  struct Case {
    const char* zone;
    const char* utc;   // a moment
    int hour, minute;  // its wall time in the zone
  };
  // Two dates per zone tell a fixed offset from daylight saving. Buenos Aires is at UTC-3 all
  // year, so noon UTC is 9:00 twice; Madrid goes from UTC+1 (13:00) to UTC+2 (14:00). Kathmandu,
  // at UTC+5:45, gives 17:45 and so covers an offset that is not in whole hours.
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
    // ASSERT leaves the whole function, so a zone that fails to load also ends the remaining
    // cases.
    ASSERT_TRUE(tz) << tz.error().text();
    auto t = parseRFC3339(c.utc);
    ASSERT_TRUE(t);
    // floor rounds down to whole seconds, the precision cctz's civil-time conversion works in.
    auto cs = cctz::convert(std::chrono::floor<std::chrono::seconds>(*t), *tz);
    EXPECT_EQ(cs.hour(), c.hour);
    EXPECT_EQ(cs.minute(), c.minute);
    // The schedule reads its zone the same way.
    auto s = NewSchedule(
        c.zone, 0, {{.Days = std::vector<int>{0, 1, 2, 3, 4, 5, 6}, .From = "00:00", .To = "00:00", .LimitKiBps = 7}});
    ASSERT_TRUE(s) << s.error().text();
  }
  // An unknown zone must fail even with no windows to check.
  EXPECT_FALSE(NewSchedule("Mars/Olympus_Mons", 0, {}));
}

namespace {

// The build machine's database (under Wine, through its drive of the Unix root).
#ifdef _WIN32
constexpr char kSystemZones[] = "Z:/usr/share/zoneinfo";
#else
constexpr char kSystemZones[] = "/usr/share/zoneinfo";
#endif

TEST(ZoneInfo, HoldsTheZonesOfTheBuildMachine) {
  EXPECT_FALSE(embeddedZoneVersion().empty());
  for (const char* name : {"Europe/Madrid", "America/Argentina/Buenos_Aires", "UTC", "Asia/Kolkata"}) {
    SCOPED_TRACE(name);
    auto data = embeddedZone(name);
    ASSERT_TRUE(data);
    // "TZif" is the magic that opens every compiled zone file.
    EXPECT_EQ(data->substr(0, 4), "TZif");
    auto file = readFile(std::string(kSystemZones) + "/" + name);
    // The comparison is skipped where the machine has no such file; the checks above still hold.
    if (file) {
      EXPECT_EQ(*data, *file);
    }
  }
  // Links share their target's bytes.
  ASSERT_TRUE(embeddedZone("US/Eastern"));
  EXPECT_EQ(*embeddedZone("US/Eastern"), *embeddedZone("America/New_York"));
  // Lookup is by exact name: other files and folders of a zoneinfo tree, paths, the empty name and
  // a different letter case are refused by both functions.
  for (const char* name : {"localtime", "posix/Europe/Madrid", "right/UTC", "zone.tab", "tzdata.zi", "Europe", "",
                           "/usr/share/zoneinfo/UTC", "../zoneinfo/UTC", "europe/madrid"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(embeddedZone(name));
    EXPECT_FALSE(loadZone(name));
  }
}

}  // namespace
}  // namespace velmora::uploadlimit
