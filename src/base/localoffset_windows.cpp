#include <ctime>

#include "base/timefmt.h"

namespace velmora {

// The C runtime has no tm_gmtoff: the local broken-down time read back as if
// it were UTC gives the offset.
int localOffset(Time t) {
  __time64_t tt = t.time_since_epoch().count() / 1000000000LL;
  std::tm tm{};
  if (_localtime64_s(&tm, &tt) != 0) return 0;
  __time64_t asUtc = _mkgmtime64(&tm);
  return asUtc == -1 ? 0 : static_cast<int>(asUtc - tt);
}

}  // namespace velmora
