// The rules every system shares.
#include <cstdint>

#include <gtest/gtest.h>

#include "diskspace/diskspace.h"

namespace velmora::diskspace {
namespace {

// The -5 row needs the check for a positive requirement: cast to unsigned, -5 would be a huge
// number and look short. The last row shows that free counts above the signed range compare
// correctly.
TEST(Usage, IsShortOnlyWhenMoreIsRequiredThanFree) {
  struct Case {
    int64_t required;
    uint64_t free;
    bool insufficient;
  } cases[] = {{0, 0, false}, {-5, 0, false}, {100, 100, false}, {101, 100, true}, {INT64_MAX, UINT64_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.required);
    Usage u;
    u.FreeBytes = c.free;
    u.RequiredBytes = c.required;
    EXPECT_EQ(u.Insufficient(), c.insufficient);
  }
}

// 1288490189 is just over 1.2 times 2^30 and shows the rounding to one decimal. UINT64_MAX becomes
// 2^64 as a double, and 2^64 / 2^50 is 16384.
TEST(Format, BytesForPeople) {
  struct Case {
    uint64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "1,5 KB"},
      {5368709120, "5 GB"},
      {1073741824, "1 GB"},
      {1288490189, "1,2 GB"},
      {1ULL << 50, "1 PB"},
      {2000ULL << 50, "2000 PB"},  // PB is the last unit
      {UINT64_MAX, "16384 PB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Format(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace velmora::diskspace
