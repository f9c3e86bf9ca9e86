/*
 * Table-driven checks of parsing and formatting durations. Accepted inputs are compared by value,
 * refused ones by their exact error text, and each formatted value is also parsed again. The
 * tables include both ends of the int64_t range, where the negative side reaches one nanosecond
 * further than the positive.
 */
#include "base/duration.h"

#include <chrono>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Covers signs, both characters for micro, a dot with digits on one side only, and mixed units:
// 3661 seconds plus 1 ms, 1 us and 1 ns make 3661001001001.
TEST(DurationTest, Parse) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"300ms", 300ms},
      {"90s", 90s},
      {"1h30m", 90min},
      {"-1.5s", -1500ms},
      {"+2s", 2s},
      {"2µs", 2us},
      {"2μs", 2us},
      {"3us", 3us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h1m1s1ms1us1ns", 3661001001001ns},
      {"0.000000001s", 1ns},
      {"1.0000000000000000000001s", 1s},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = parseDuration(c.in);
    // The error is read only if the assertion fails; a successful result holds none.
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(*d, c.want);
  }
}

// The three oversized inputs fail at different points: twenty nines while reading digits, 3000000h
// when multiplied by its unit, and 9223372036854775808ns at the last check, as it would fit if
// negative.
TEST(DurationTest, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = parseDuration(c.in);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text(), c.want);
  }
}

// Below one second a single unit is used with a fraction; from one second up, smaller units are
// kept even when zero, as in "1h0m0s".
TEST(DurationTest, CompactForm) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {-1500ms, "-1.5s"},
      {4224s, "1h10m24s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
      {Duration::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.in), c.want);
    // The compact form reads back as the same value.
    auto back = parseDuration(formatDuration(c.in));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.in);
  }
}

}  // namespace
}  // namespace velmora
