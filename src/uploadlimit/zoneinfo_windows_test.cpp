#include <gtest/gtest.h>

#include "tests/support/envcompat.h"
#include "tests/support/tempdir.h"
#include "uploadlimit/zoneinfo_test.h"

namespace velmora::uploadlimit {
namespace {

// Windows has no zone folder; an empty TZDIR makes sure that none is found.
// Each test runs in a process of its own, so no zone was loaded before.
TEST(ZoneInfo, ResolvesWithoutAZoneFolder) {
  testing::TempDir empty("velmora-tz");
  setenv("TZDIR", empty.path().c_str(), 1);
  expectEmbeddedZonesResolve();
  unsetenv("TZDIR");
}

}  // namespace
}  // namespace velmora::uploadlimit
