/*
 * Gives the local zone's offset from UTC at a moment, in seconds, or 0 if the conversion fails.
 */
#include <ctime>

#include "base/timefmt.h"

namespace velmora {

int localOffset(Time t) {
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count() / 1000000000LL);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace velmora
