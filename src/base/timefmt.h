// Times as RFC 3339 texts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline Time systemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Up to nine fraction digits, trailing zeros dropped; "Z" when the offset
// (seconds east of UTC) is zero.
std::string formatRFC3339(Time t, int offsetSeconds = 0);
// Same, with the machine's local offset at that time.
std::string formatRFC3339Local(Time t);
// Exactly three fraction digits and the local offset: the log's clock.
std::string formatLogTime(Time t);
// UTC, whole seconds.
std::string formatRFC3339Seconds(Time t);

// Any offset; fractions of any length (digits past the ninth are ignored).
Result<Time> parseRFC3339(std::string_view s);

// Seconds east of UTC of the local zone at t.
int localOffset(Time t);

}  // namespace velmora
