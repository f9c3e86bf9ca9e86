// Weekly upload schedule: a default rate plus windows with their days, start
// and end time and own rate, all read in one named time zone. Rates are in
// KiB per second; 0 means no limit.
//
// A Schedule does not change after NewSchedule; any number of threads may
// read it at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "api/types.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace velmora::uploadlimit {

// What applies at a moment: the rate and the window that gives it (empty for
// the default rate).
struct Limit {
  int KiBps = 0;
  std::string Window;
  bool operator==(const Limit&) const = default;
};

// A change of the applying rate.
struct Change {
  int From = 0;
  int To = 0;
  std::string Window;
};

constexpr int kMinutesPerDay = 1440;
constexpr int kMinutesPerWeek = 7 * kMinutesPerDay;

class Schedule {
 public:
  // Fails on an empty or unknown zone, a badly written time, a day outside
  // 0 (Sunday) to 6 (Saturday) or a window without days.
  static Result<Schedule> New(std::string_view zone, int defaultKiBps,
                              const std::vector<api::UploadLimitWindow>& windows);

  Limit At(Time t) const;
  // The first moment after t at which the rate differs from the rate at t.
  std::optional<Time> Next(Time t) const;
  // The smallest rate above 0 among the default and the windows; 0 if none.
  int SlowestKiBps() const;

  const cctz::time_zone& location() const { return location_; }

 private:
  struct Span {
    int from;  // minute of the week, inclusive
    int to;    // exclusive, at most kMinutesPerWeek
    size_t window;
  };
  Schedule() = default;
  int minuteOfWeek(Time t) const;
  Time wallTime(cctz::civil_minute wall, Time after) const;

  cctz::time_zone location_;
  int defaultKiBps_ = 0;
  std::vector<api::UploadLimitWindow> windows_;
  std::vector<std::string> names_;  // by window
  std::vector<Span> spans_;         // in window order: the first match wins
};

inline Result<Schedule> NewSchedule(std::string_view zone, int defaultKiBps,
                                    const std::vector<api::UploadLimitWindow>& windows) {
  return Schedule::New(zone, defaultKiBps, windows);
}

// "HH:MM" (24-hour, exactly five characters) as minutes after midnight.
Result<int> minuteOfDay(std::string_view text);

// Day numbers (0 = Sunday) as short Spanish names listed Monday to Sunday,
// runs of three or more as "first-last": [1,2,3,4,5] is "lun-vie".
std::string describeDays(const std::vector<int>& days);

}  // namespace velmora::uploadlimit
