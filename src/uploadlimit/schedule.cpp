/*
 * Turns weekly windows into spans of minutes of the week in one time zone, then answers from them
 * which rate holds at a time and when it next changes. New checks its input and builds the spans;
 * At reduces a time to its local minute of the week and scans them. Next maps span edges back to
 * real times through wallTime and asks At about each. A span carries a window index that is used
 * for both windows_ and names_, so those two must keep the same order.
 */
#include "uploadlimit/schedule.h"

#include <algorithm>
#include <array>

#include <cctz/civil_time.h>

#include "base/format.h"
#include "uploadlimit/zoneinfo.h"

namespace velmora::uploadlimit {
namespace {

// By day number, 0 = Sunday.
constexpr std::array<std::string_view, 7> kDayNames = {"dom", "lun", "mar", "mié", "jue", "vie", "sáb"};
// Days are listed Monday to Saturday, then Sunday.
constexpr std::array<int, 7> kListingOrder = {1, 2, 3, 4, 5, 6, 0};

// cctz counts its weekdays from Monday, so a plain cast would not give the Sunday-first numbers
// used in the windows.
int dayNumber(cctz::weekday wd) {
  switch (wd) {
    case cctz::weekday::sunday:
      return 0;
    case cctz::weekday::monday:
      return 1;
    case cctz::weekday::tuesday:
      return 2;
    case cctz::weekday::wednesday:
      return 3;
    case cctz::weekday::thursday:
      return 4;
    case cctz::weekday::friday:
      return 5;
    case cctz::weekday::saturday:
      return 6;
  }
  return 0;
}

// floor, not truncation: half a second before the epoch belongs to second -1, not 0.
cctz::civil_second civil(Time t, const cctz::time_zone& tz) {
  return cctz::convert(std::chrono::floor<std::chrono::seconds>(t), tz);
}

// Minutes; no zone has moved its clocks by more at once.
constexpr int kMaxClockShift = 180;

int rateOf(const api::UploadLimitWindow& w) { return std::max(w.LimitKiBps, 0); }

}  // namespace

Result<int> minuteOfDay(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length test comes first because the others index up to s[4].
  if (s.size() != 5 || !digit(s[0]) || !digit(s[1]) || s[2] != ':' || !digit(s[3]) || !digit(s[4]))
    return fail(Error(format("hora inválida en una franja: %q", s)));
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  int m = (s[3] - '0') * 10 + (s[4] - '0');
  // 24:00 is refused, so a window that ends at midnight is written with 00:00 as its end.
  if (h > 23 || m > 59) return fail(Error(format("hora inválida en una franja: %q", s)));
  return h * 60 + m;
}

std::string describeDays(const std::vector<int>& days) {
  std::array<bool, 7> marked{};
  for (int d : days)
    if (d >= 0 && d <= 6) marked[d] = true;
  std::string out;
  auto emit = [&](size_t first, size_t last) {  // positions in the listing order
    auto add = [&](size_t pos) {
      if (!out.empty()) out += ",";
      out += kDayNames[kListingOrder[pos]];
    };
    // Positions, not day numbers: a difference of 2 is a run of three days, the shortest one
    // written with a dash.
    if (last - first >= 2) {
      add(first);
      out += "-";
      out += kDayNames[kListingOrder[last]];
      return;
    }
    for (size_t p = first; p <= last; ++p) add(p);
  };
  for (size_t i = 0; i < kListingOrder.size();) {
    if (!marked[kListingOrder[i]]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j + 1 < kListingOrder.size() && marked[kListingOrder[j + 1]]) ++j;
    emit(i, j);
    i = j + 1;
  }
  return out;
}

Result<Schedule> Schedule::New(std::string_view zone, int defaultKiBps,
                               const std::vector<api::UploadLimitWindow>& windows) {
  if (zone.empty()) return fail(Error("las franjas no traen zona horaria"));
  auto tz = loadZone(zone);
  if (!tz) return fail(errorf("zona horaria %q: %w", zone, tz.error()));
  Schedule s;
  s.location_ = *tz;
  s.defaultKiBps_ = std::max(defaultKiBps, 0);
  s.windows_ = windows;
  for (size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    auto from = minuteOfDay(w.From);
    if (!from) return fail(from.error());
    auto to = minuteOfDay(w.To);
    if (!to) return fail(to.error());
    // Adding a day before the remainder handles windows over midnight: 22:00 to 06:00 is (360 -
    // 1320 + 1440) % 1440 = 480. Equal times give 0, which the next line turns into a full day.
    int length = (*to - *from + kMinutesPerDay) % kMinutesPerDay;
    if (length == 0) length = kMinutesPerDay;
    if (!w.Days || w.Days->empty()) return fail(Error(format("la franja %s-%s no tiene días", w.From, w.To)));
    for (int d : *w.Days) {
      // Checked here because describeDays silently drops such numbers.
      if (d < 0 || d > 6) return fail(Error(format("día de la semana inválido: %d", d)));
      int start = d * kMinutesPerDay + *from;
      int end = start + length;
      // Saturday 23:00-01:00 has start 10020 and end 10140, so it becomes 10020-10080 and 0-60. An
      // end of exactly 10080 needs no split, as the end is exclusive.
      if (end > kMinutesPerWeek) {  // past Saturday midnight
        s.spans_.push_back({start, kMinutesPerWeek, i});
        s.spans_.push_back({0, end - kMinutesPerWeek, i});
      } else {
        s.spans_.push_back({start, end, i});
      }
    }
    s.names_.push_back(describeDays(*w.Days) + " " + w.From + "-" + w.To);
  }
  return s;
}

int Schedule::minuteOfWeek(Time t) const {
  auto cs = civil(t, location_);
  int day = dayNumber(cctz::get_weekday(cctz::civil_day(cs)));
  return day * kMinutesPerDay + cs.hour() * 60 + cs.minute();
}

Limit Schedule::At(Time t) const {
  int m = minuteOfWeek(t);
  for (const auto& sp : spans_)
    if (sp.from <= m && m < sp.to) return {rateOf(windows_[sp.window]), names_[sp.window]};
  return {defaultKiBps_, ""};
}

std::optional<Time> Schedule::Next(Time t) const {
  int m = minuteOfWeek(t);
  int rate = At(t).KiBps;
  // Adding to a civil minute moves along the wall clock, so days of 23 or 25 hours need no
  // correction.
  cctz::civil_minute base(civil(t, location_));
  std::vector<Time> candidates;
  for (const auto& sp : spans_)
    for (int edge : {sp.from, sp.to}) {
      // Minutes ahead on the wall clock, wrapping at the week: from Friday 18:00 (8280) to Monday
      // 08:00 (1920) is 3720.
      int k = (edge - m + kMinutesPerWeek) % kMinutesPerWeek;
      if (k != 0) candidates.push_back(wallTime(base + k, t));
      // In the second pass of a repeated hour an edge earlier on the wall
      // clock can still be ahead in time.
      if (k > kMinutesPerWeek - kMaxClockShift) candidates.push_back(wallTime(base + (k - kMinutesPerWeek), t));
    }
  std::sort(candidates.begin(), candidates.end());
  // Edges between equal rates are passed over, as are candidates that turn out not to lie after t.
  for (Time c : candidates)
    if (c > t && At(c).KiBps != rate) return c;
  return std::nullopt;
}

// A wall time skipped by a clock change is read as the moment of the change; a
// repeated one as its first occurrence after `after`.
Time Schedule::wallTime(cctz::civil_minute wall, Time after) const {
  const auto found = location_.lookup(cctz::civil_second(wall));
  // pre is the first occurrence and post the second.
  if (found.kind == cctz::time_zone::civil_lookup::REPEATED && Time(found.pre) <= after) return Time(found.post);
  return Time(cctz::convert(cctz::civil_second(wall), location_));
}

int Schedule::SlowestKiBps() const {
  // 0 stands for no limit, so it gives way to the first positive rate instead of winning as the
  // smallest.
  int slowest = defaultKiBps_;
  for (const auto& w : windows_)
    if (w.LimitKiBps > 0 && (slowest == 0 || w.LimitKiBps < slowest)) slowest = w.LimitKiBps;
  return slowest;
}

}  // namespace velmora::uploadlimit
