/*
 * Pins down the texts the formatters give and the instants the parser reads, at ordinary times,
 * before 1970 and at both ends of the nanosecond range. Expected instants come from at(), which
 * uses chrono's calendar types and not the code under test. The log test changes TZ for the whole
 * process and puts it back at its end.
 */
#include "base/timefmt.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono;

Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

TEST(TimeTest, Format) {
  EXPECT_EQ(formatRFC3339(at(2026, 12, 15, 8, 5, 9)), "2026-12-15T08:05:09Z");
  EXPECT_EQ(formatRFC3339(at(2026, 12, 15, 8, 5, 9, 120000000)), "2026-12-15T08:05:09.12Z");
  EXPECT_EQ(formatRFC3339(at(2026, 12, 15, 8, 5, 9, 1)), "2026-12-15T08:05:09.000000001Z");
  // An offset can move the date: 01:00 less three hours is 22:00 of the day, and here the year,
  // before.
  EXPECT_EQ(formatRFC3339(at(2026, 1, 1, 1, 0, 0), -3 * 3600), "2025-12-31T22:00:00-03:00");
  EXPECT_EQ(formatRFC3339(at(2026, 1, 1, 0, 0, 0), 5 * 3600 + 1800), "2026-01-01T05:30:00+05:30");
  EXPECT_EQ(formatRFC3339Seconds(at(2026, 3, 1, 0, 0, 0, 999999999)), "2026-03-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339(at(1969, 12, 31, 23, 59, 59, 500000000)), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(formatRFC3339(Time::min()), "1677-09-21T00:12:43.145224192Z");
  // An hour past Time::max() still prints, because the offset is added to whole seconds and not to
  // the nanosecond count.
  EXPECT_EQ(formatRFC3339(Time::max(), 3600), "2262-04-12T00:47:16.854775807+01:00");
}

TEST(TimeTest, LogTimeHasThreeDigitsAndTheLocalOffset) {
  const char* old = std::getenv("TZ");
  // A copy, since setenv may invalidate the text that old points to; afterwards old only tells
  // whether TZ was set.
  std::string saved = old ? old : "";
  setenv("TZ", "America/Argentina/Buenos_Aires", 1);
  tzset();
  EXPECT_EQ(formatLogTime(at(2026, 12, 15, 12, 0, 0)), "2026-12-15T09:00:00.000-03:00");
  EXPECT_EQ(formatLogTime(at(2026, 12, 15, 12, 0, 0, 123456789)), "2026-12-15T09:00:00.123-03:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatLogTime(at(2026, 12, 15, 12, 0, 0)), "2026-12-15T12:00:00.000Z");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(TimeTest, Parse) {
  struct Case {
    const char* in;
    Time want;
  } cases[] = {
      {"2026-12-15T08:05:09Z", at(2026, 12, 15, 8, 5, 9)},
      {"2026-12-15T08:05:09.5Z", at(2026, 12, 15, 8, 5, 9, 500000000)},
      {"2026-12-15T08:05:09.123456789123Z", at(2026, 12, 15, 8, 5, 9, 123456789)},
      {"2026-12-15T05:05:09-03:00", at(2026, 12, 15, 8, 5, 9)},
      {"2026-12-15T13:35:09+05:30", at(2026, 12, 15, 8, 5, 9)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"0001-01-01T00:00:00Z", Time::min()},
      {"9999-12-31T23:59:59Z", Time::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parseRFC3339(c.in);
    // ASSERT, not EXPECT: the next line reads *t, which needs a value.
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(*t, c.want);
  }
  // Some are refused for their shape, such as a missing zone, a dot without digits or a lower-case
  // "z", others for a value out of range, such as month 13, second 60 or offset +24:00.
  for (const char* bad :
       {"", "2026-12-15", "2026-12-15 08:05:09Z", "2026-12-15T08:05:09", "2026-12-15T08:05:09.Z",
        "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T08:05:60Z",
        "2026-12-15T08:05:09+0300", "2026-12-15T08:05:09+24:00", "2026-12-15T08:05:09z", "2026-12-15T08:05:09Zx"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRFC3339(bad).has_value());
  }
}

}  // namespace
}  // namespace velmora
