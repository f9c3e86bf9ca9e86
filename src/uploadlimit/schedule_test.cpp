/*
 * Checks the weekly schedule from its text parsing up to its answers on days when the clocks
 * change. Most tests are tables of cases run in a loop, with a trace that names the failing row.
 * The helpers build windows, schedules and times, and throw when their own input is bad, so a
 * typing slip in a test cannot pass for a result. Tests in UTC place their moments with weekUTC in
 * one fixed week; those about clock changes use Europe/Madrid and spell out UTC instants.
 */
#include "uploadlimit/schedule.h"

#include <stdexcept>
#include <string>

#include <cctz/civil_time.h>
#include <gtest/gtest.h>

namespace velmora::uploadlimit {
namespace {

using Windows = std::vector<api::UploadLimitWindow>;

// Days is always set here, even when the list is empty; the case without any list builds the
// struct by hand.
api::UploadLimitWindow window(std::vector<int> days, std::string from, std::string to, int rate) {
  return {.Days = std::move(days), .From = std::move(from), .To = std::move(to), .LimitKiBps = rate};
}

// For schedules that must be valid; tests of refused input call NewSchedule themselves.
Schedule mustSchedule(std::string_view zone, int def, const Windows& ws) {
  auto s = NewSchedule(zone, def, ws);
  // A throw fails the test cleanly; dereferencing a failed result would not.
  if (!s) throw std::runtime_error(s.error().text());
  return *s;
}

Time utc(std::string_view s) {
  auto t = parseRFC3339(s);
  // The ASSERT macros only work in functions that return void, so a helper with a result throws
  // instead.
  if (!t) throw std::runtime_error("bad time " + std::string(s));
  return *t;
}

// The week of Monday 2025-06-02 in UTC: day 0 is Sunday 2025-06-08.
Time weekUTC(int day, int hour, int minute, int second = 0) {
  // Monday (1) gives the 2nd and Saturday (6) the 7th. Sunday closes this week although its number
  // is 0, so it gets the 8th, right after Saturday.
  int dom = day == 0 ? 8 : 1 + day;
  return Time(cctz::convert(cctz::civil_second(2025, 6, dom, hour, minute, second), cctz::utc_time_zone()));
}

TEST(MinuteOfDay, ReadsFiveCharacterTimes) {
  struct Case {
    const char* text;
    int minute;  // -1: refused
  };
  // The refused texts fail at different checks: 24:00 and 08:60 have the right shape but are out
  // of range, 08-00 has the right length but no colon, and +8:00 has a sign where a digit must
  // stand.
  const Case cases[] = {
      {"00:00", 0}, {"08:30", 510}, {"23:59", 1439}, {"24:00", -1},  {"8:00", -1}, {"7:30", -1},  {"08:60", -1},
      {"0800", -1}, {"08-00", -1},  {"ab:cd", -1},   {"08:000", -1}, {"", -1},     {" 8:00", -1}, {"+8:00", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = minuteOfDay(c.text);
    if (c.minute >= 0) {
      ASSERT_TRUE(m);
      EXPECT_EQ(*m, c.minute);
    } else {
      // An ASSERT, because the next line reads the error, which exists only if the call failed.
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), "hora inválida en una franja: \"" + std::string(c.text) + "\"");
    }
  }
}

TEST(DescribeDays, NamesRunsInMondayFirstOrder) {
  struct Case {
    std::vector<int> days;
    const char* text;
  };
  // Runs follow the listing order, where Sunday holds the last position: 5, 6, 0 sit at positions
  // 4 to 6 and form one run, while 0, 1, 2 sit at 6, 0 and 1 and split into two.
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, "lun-vie"},
      {{6, 0}, "sáb,dom"},
      {{1, 3}, "lun,mié"},
      {{0, 1, 2}, "lun,mar,dom"},  // no wrap from Sunday to Monday
      {{5, 6, 0}, "vie-dom"},
      {{0, 1, 2, 3, 4, 5, 6}, "lun-dom"},
      {{1, 2, 3, 5, 6}, "lun-mié,vie,sáb"},
      {{1, 1, 2, 9, -1}, "lun,mar"},  // repeats once, unknown numbers ignored
      {{4}, "jue"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describeDays(c.days), c.text);
  }
}

TEST(NewSchedule, RefusesBadDescriptions) {
  struct Case {
    const char* name;
    std::string zone;
    Windows windows;
    std::string message;
  };
  // Each row has the exact message, so the order of the checks matters too. The zone is checked
  // even with no windows to read. In the row for day 7, day 1 of the same window is accepted
  // first, and the whole schedule is still refused.
  const Case cases[] = {
      {"no zone", "", {window({1}, "08:00", "18:00", 1)}, "las franjas no traen zona horaria"},
      {"unknown zone",
       "Mars/Olympus_Mons",
       {},
       "zona horaria \"Mars/Olympus_Mons\": no está en la base de zonas horarias"},
      {"path as zone", "/etc/passwd", {}, "zona horaria \"/etc/passwd\": no está en la base de zonas horarias"},
      {"short time", "UTC", {window({1}, "7:30", "18:00", 1)}, "hora inválida en una franja: \"7:30\""},
      {"bad end", "UTC", {window({1}, "07:30", "24:00", 1)}, "hora inválida en una franja: \"24:00\""},
      {"day 7", "UTC", {window({1, 7}, "08:00", "18:00", 1)}, "día de la semana inválido: 7"},
      {"day -1", "UTC", {window({-1}, "08:00", "18:00", 1)}, "día de la semana inválido: -1"},
      {"no days", "UTC", {window({}, "08:00", "18:00", 1)}, "la franja 08:00-18:00 no tiene días"},
      {"null days",
       "UTC",
       {{.Days = std::nullopt, .From = "08:00", .To = "18:00"}},
       "la franja 08:00-18:00 no tiene días"},
      {"first failure wins",
       "UTC",
       {window({1}, "8:00", "18:00", 1), window({9}, "08:00", "18:00", 1)},
       "hora inválida en una franja: \"8:00\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSchedule(c.zone, 0, c.windows);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.message);
  }
}

// An expected answer of At; an empty window means that the default rate applies.
struct AtCase {
  Time t;
  int rate;
  const char* window;
};

void expectAt(const Schedule& s, const std::vector<AtCase>& cases) {
  // EXPECT rather than ASSERT below, so one wrong moment does not hide the ones after it. The
  // trace gives the moment, since the failing line is the same for all of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(formatRFC3339(c.t));
    auto l = s.At(c.t);
    EXPECT_EQ(l.KiBps, c.rate);
    EXPECT_EQ(l.Window, c.window);
  }
}

TEST(ScheduleAt, WindowsAcrossMidnightAndSaturday) {
  // Friday 22:00 is minute 8520 and the end is 9000, still inside the week, so crossing a plain
  // midnight needs just one span.
  expectAt(mustSchedule("UTC", 500, {window({5}, "22:00", "06:00", 10)}),
           {{weekUTC(5, 21, 59), 500, ""},
            {weekUTC(5, 22, 0), 10, "vie 22:00-06:00"},
            {weekUTC(6, 5, 59, 59), 10, "vie 22:00-06:00"},
            {weekUTC(6, 6, 0), 500, ""}});
  // Here the window runs past the end of the week: the Saturday moments fall in the span
  // 9960-10080, the Sunday ones in 0-360. Both parts must report the same window name.
  expectAt(mustSchedule("UTC", 500, {window({6}, "22:00", "06:00", 10)}), {{weekUTC(6, 21, 59), 500, ""},
                                                                           {weekUTC(6, 22, 0), 10, "sáb 22:00-06:00"},
                                                                           {weekUTC(6, 23, 59), 10, "sáb 22:00-06:00"},
                                                                           {weekUTC(0, 0, 0), 10, "sáb 22:00-06:00"},
                                                                           {weekUTC(0, 5, 59), 10, "sáb 22:00-06:00"},
                                                                           {weekUTC(0, 6, 0), 500, ""},
                                                                           {weekUTC(1, 0, 0), 500, ""}});
}

TEST(ScheduleAt, EdgesAndSpecialRates) {
  // The start belongs to the window and the end does not. 17:59:59 still counts as inside because
  // only the minute is compared.
  expectAt(mustSchedule("UTC", 0, {window({1, 2, 3, 4, 5}, "08:00", "18:00", 100)}),
           {{weekUTC(1, 7, 59, 59), 0, ""},
            {weekUTC(1, 8, 0), 100, "lun-vie 08:00-18:00"},
            {weekUTC(3, 17, 59, 59), 100, "lun-vie 08:00-18:00"},
            {weekUTC(3, 18, 0), 0, ""},
            {weekUTC(6, 12, 0), 0, ""}});
  // from == to covers 24 hours from the start.
  expectAt(mustSchedule("UTC", 0, {window({1}, "08:00", "08:00", 100)}), {{weekUTC(1, 7, 59), 0, ""},
                                                                          {weekUTC(1, 8, 0), 100, "lun 08:00-08:00"},
                                                                          {weekUTC(2, 7, 59), 100, "lun 08:00-08:00"},
                                                                          {weekUTC(2, 8, 0), 0, ""}});
  // A rate of 0 or below lifts the limit while its window applies.
  expectAt(mustSchedule("UTC", 300, {window({2}, "10:00", "11:00", 0), window({3}, "10:00", "11:00", -4)}),
           {{weekUTC(2, 10, 30), 0, "mar 10:00-11:00"},
            {weekUTC(3, 10, 30), 0, "mié 10:00-11:00"},
            {weekUTC(4, 10, 30), 300, ""}});
  // A negative default counts as no limit.
  expectAt(mustSchedule("UTC", -1, {}), {{weekUTC(1, 0, 0), 0, ""}});
}

TEST(ScheduleAt, FirstOfOverlappingWindowsWins) {
  auto wide = window({1, 2, 3, 4, 5}, "08:00", "18:00", 100);
  auto lunch = window({1}, "12:00", "14:00", 50);
  // Monday 13:00 lies in both windows, and list order decides, not which window is narrower.
  expectAt(mustSchedule("UTC", 0, {wide, lunch}), {{weekUTC(1, 13, 0), 100, "lun-vie 08:00-18:00"}});
  // With lunch first, it wins until 14:00, its exclusive end; from that minute on the wide window
  // is the first match.
  expectAt(mustSchedule("UTC", 0, {lunch, wide}),
           {{weekUTC(1, 13, 0), 50, "lun 12:00-14:00"}, {weekUTC(1, 14, 0), 100, "lun-vie 08:00-18:00"}});
}

TEST(ScheduleNext, FindsTheNextRateChange) {
  auto office = mustSchedule("UTC", 0, {window({1, 2, 3, 4, 5}, "08:00", "18:00", 100)});
  struct Case {
    const char* name;
    // A reference, so the schedules used in the table must be declared before it and outlive it.
    const Schedule& s;
    Time from;
    std::optional<Time> want;
  };
  // 12:00 is an edge of both windows, but the rate is 100 on either side. Next must pass over it
  // although the window name changes.
  auto sameRate = mustSchedule("UTC", 0, {window({1}, "08:00", "12:00", 100), window({1}, "12:00", "18:00", 100)});
  auto mondays = mustSchedule("UTC", 0, {window({1}, "08:00", "18:00", 100)});
  // The second window has equal times and so covers all of Wednesday. With every rate at 70, no
  // edge is a change.
  auto flat = mustSchedule("UTC", 70, {window({1}, "08:00", "18:00", 70), window({3}, "00:00", "00:00", 70)});
  auto none = mustSchedule("UTC", 70, {});
  // Friday 18:00 is itself an edge, and the answer must lie after it, on the following Monday;
  // weekUTC knows one week only, hence the added 7 days. From 17:59:30 the answer is 18:00:00 and
  // not 18:00:30, since edges are counted from the whole minute.
  const Case cases[] = {
      {"inside a window", office, weekUTC(1, 10, 0), weekUTC(1, 18, 0)},
      {"friday evening", office, weekUTC(5, 18, 0), weekUTC(1, 8, 0) + std::chrono::days(7)},
      {"seconds are dropped", office, weekUTC(1, 17, 59, 30), weekUTC(1, 18, 0)},
      {"same rate is no change", sameRate, weekUTC(1, 9, 0), weekUTC(1, 18, 0)},
      {"across the week", mondays, weekUTC(2, 10, 0), weekUTC(1, 8, 0) + std::chrono::days(7)},
      {"rates equal the default", flat, weekUTC(1, 10, 0), std::nullopt},
      {"no windows", none, weekUTC(1, 10, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.s.Next(c.from);
    // Stops here if only one side has a value, since both are dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      // Compared as text so that a mismatch prints two readable times.
      EXPECT_EQ(formatRFC3339(*got), formatRFC3339(*c.want));
    }
  }
}

// Europe/Madrid moved its clocks forward on 2025-03-30 at 02:00 (to 03:00)
// and back on 2025-10-26 at 03:00 (to 02:00).
TEST(ScheduleDST, WallTimesOnChangeDays) {
  // 08:00 comes after the change on both days, so the same wall time is 06:00 UTC in March and
  // 07:00 UTC in October.
  auto sunday = mustSchedule("Europe/Madrid", 0, {window({0}, "08:00", "18:00", 100)});
  expectAt(sunday, {{utc("2025-03-30T05:59:00Z"), 0, ""},  // 07:59 summer time
                    {utc("2025-03-30T06:00:00Z"), 100, "dom 08:00-18:00"},
                    {utc("2025-03-30T15:59:00Z"), 100, "dom 08:00-18:00"},
                    {utc("2025-03-30T16:00:00Z"), 0, ""},
                    {utc("2025-10-26T06:59:00Z"), 0, ""},  // 07:59 winter time
                    {utc("2025-10-26T07:00:00Z"), 100, "dom 08:00-18:00"}});
  // The hour from 02:00 happens twice in October: both count.
  auto repeated = mustSchedule("Europe/Madrid", 0, {window({0}, "02:00", "02:30", 5)});
  // 00:15 and 01:15 UTC both read 02:15 in Madrid, minute 135 of the week, inside the span
  // 120-150.
  expectAt(repeated, {{utc("2025-10-26T00:15:00Z"), 5, "dom 02:00-02:30"},
                      {utc("2025-10-26T00:45:00Z"), 0, ""},
                      {utc("2025-10-26T01:15:00Z"), 5, "dom 02:00-02:30"},
                      {utc("2025-10-26T01:45:00Z"), 0, ""}});

  struct Case {
    const char* name;
    const Schedule& s;
    Time from;
    Time want;
  };
  // Friday 18:00 to Monday 08:00 is 62 hours on the wall clock, but 61 real hours over the spring
  // change and 63 over the autumn one.
  auto office = mustSchedule("Europe/Madrid", 0, {window({1, 2, 3, 4, 5}, "08:00", "18:00", 100)});
  auto gap = mustSchedule("Europe/Madrid", 0, {window({0}, "02:30", "04:00", 50)});
  // In the last row the edge 02:00 lies 45 minutes back on the wall clock, so k is 10035. That is
  // above 10080 - 180, and Next also tries the minute 45 before. Its first occurrence, 00:00 UTC,
  // has passed, so wallTime gives the second, 01:00 UTC.
  const Case cases[] = {
      // Friday 18:00 winter time to Monday 08:00 summer time.
      {"over the spring change", office, utc("2025-03-28T17:00:00Z"), utc("2025-03-31T06:00:00Z")},
      {"over the autumn change", office, utc("2025-10-24T16:00:00Z"), utc("2025-10-27T07:00:00Z")},
      // 02:30 does not exist that day: the window begins when the clocks jump to 03:00.
      {"edge in the skipped hour", gap, utc("2025-03-29T23:00:00Z"), utc("2025-03-30T01:00:00Z")},
      {"end after the skipped hour", gap, utc("2025-03-30T01:00:00Z"), utc("2025-03-30T02:00:00Z")},
      {"first of the repeated hour", repeated, utc("2025-10-25T23:30:00Z"), utc("2025-10-26T00:00:00Z")},
      // 02:15 winter time, the hour's second pass: the rate drops at 02:30 winter time.
      {"end in the second pass", repeated, utc("2025-10-26T01:15:00Z"), utc("2025-10-26T01:30:00Z")},
      // 02:45 summer time: the window comes back when 02:00 comes round again.
      {"start of the second pass", repeated, utc("2025-10-26T00:45:00Z"), utc("2025-10-26T01:00:00Z")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.s.Next(c.from);
    ASSERT_TRUE(got);
    EXPECT_EQ(formatRFC3339(*got), formatRFC3339(c.want));
  }
}

TEST(ScheduleSlowest, SmallestRateAboveZero) {
  struct Case {
    int def;
    std::vector<int> rates;
    int want;
  };
  // Rates of 0 or below never count as slowest: with default 30 and rates 200, 0 and -5 the answer
  // stays 30. A default of -3 is stored as 0, so with a lone rate of -1 nothing positive remains.
  const Case cases[] = {
      {0, {200, 50}, 50}, {0, {0, 0}, 0}, {30, {200, 0, -5}, 30}, {300, {200}, 200}, {0, {}, 0}, {-3, {-1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.rates));
    Windows ws;
    // All windows share the same hour, so At would only ever report the first. SlowestKiBps looks
    // at the windows themselves and still counts the others.
    for (int r : c.rates) ws.push_back(window({1}, "08:00", "09:00", r));
    EXPECT_EQ(mustSchedule("UTC", c.def, ws).SlowestKiBps(), c.want);
  }
}

}  // namespace
}  // namespace velmora::uploadlimit
