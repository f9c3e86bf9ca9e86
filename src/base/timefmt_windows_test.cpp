#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "tests/support/envcompat.h"

namespace velmora {
namespace {

using namespace std::chrono;

// The C runtime reads TZ in its own form ("ART3": three hours behind UTC).
TEST(TimeWindowsTest, LogTimeHasTheLocalOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  Time t = sys_days(year(2026) / 12 / 15) + 12h;
  setenv("TZ", "ART3", 1);
  _tzset();
  EXPECT_EQ(formatLogTime(t), "2026-12-15T09:00:00.000-03:00");
  setenv("TZ", "UTC0", 1);
  _tzset();
  EXPECT_EQ(formatLogTime(t), "2026-12-15T12:00:00.000Z");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  _tzset();
}

}  // namespace
}  // namespace velmora
