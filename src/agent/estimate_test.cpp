#include "agent/estimate.h"

#include <gtest/gtest.h>

namespace velmora::agent {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const Time t0 = sys_days(year(2026) / 12 / 15) + 10h;

TEST(WindowTest, OneSamplePerSecondAndCollapseAfterSilence) {
  window w(60s);
  w.add(t0, 0);
  w.add(t0 + 500ms, 500);                  // kept only as the last value
  EXPECT_FALSE(w.speed(t0 + 900ms, 900));  // span under 1 s
  auto s = w.speed(t0 + 2s, 2000);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->first, 1000.0);
  // Nothing for more than the window: it collapses onto the last value given
  // (the 500 ms one, never stored) and the speed falls to 0.
  auto quiet = w.speed(t0 + 2min, 500);
  ASSERT_TRUE(quiet);
  EXPECT_DOUBLE_EQ(quiet->first, 0.0);
  EXPECT_EQ(quiet->second, 2min - 500ms);
}

TEST(EstimatorTest, Remaining) {
  struct Case {
    const char* name;
    int64_t bytesPerSecond;  // steady speed over the run
    Duration span;
    int64_t total;
    bool totalKnown;
    bool hasRemaining;
    int64_t remaining;
    int64_t speedShown;
  } cases[] = {
      {"short span: speed but no remaining", 100, 10s, 100000, true, false, 0, 100},
      {"20 s span with final totals", 100, 20s, 100000, true, true, 980, 100},
      {"remaining rounds up", 3, 20s, 100, true, true, 14, 3},
      {"capped at 365 days", 1, 30s, int64_t{1} << 50, true, true, 31536000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    estimator est;
    for (Duration d = 0s; d <= c.span; d += 1s)
      est.add(t0 + d, c.bytesPerSecond * duration_cast<seconds>(d).count(), c.total, c.totalKnown);
    int64_t done = c.bytesPerSecond * duration_cast<seconds>(c.span).count();
    auto e = est.get(t0 + c.span, done, c.total);
    EXPECT_TRUE(e.hasSpeed);
    EXPECT_EQ(e.bytesPerSecond, c.speedShown);
    EXPECT_EQ(e.hasRemaining, c.hasRemaining);
    EXPECT_EQ(e.secondsRemaining, c.remaining);
  }
}

TEST(EstimatorTest, GrowingTotalsAreTrustedOnlyWhenFinalOrSettled) {
  estimator est;
  for (int s = 0; s <= 30; s++) est.add(t0 + seconds(s), 100 * s, 10000 + 100 * s, false);
  EXPECT_FALSE(est.get(t0 + 30s, 3000, 13000).hasRemaining);
  // The total stops moving: trusted 20 s later.
  for (int s = 31; s <= 50; s++) est.add(t0 + seconds(s), 100 * s, 13000, false);
  EXPECT_FALSE(est.get(t0 + 49s, 4900, 13000).hasRemaining);
  auto e = est.get(t0 + 50s, 5000, 13000);
  EXPECT_TRUE(e.hasRemaining);
  EXPECT_EQ(e.secondsRemaining, 80);
  // Marked final: trusted at once, and stays so.
  estimator known;
  for (int s = 0; s <= 20; s++) known.add(t0 + seconds(s), 100 * s, 10000, s == 0);
  EXPECT_TRUE(known.get(t0 + 20s, 2000, 10000).hasRemaining);
}

TEST(EstimatorTest, DoneMeansZeroEvenWithoutSpeed) {
  estimator est;
  est.add(t0, 500, 500, true);
  est.add(t0 + 2s, 500, 500, true);
  auto e = est.get(t0 + 2s, 500, 500);
  EXPECT_TRUE(e.hasSpeed);
  EXPECT_EQ(e.bytesPerSecond, 0);
  EXPECT_TRUE(e.hasRemaining);
  EXPECT_EQ(e.secondsRemaining, 0);
}

TEST(EstimatorTest, SlowSpeedRoundsToZeroWithoutRemaining) {
  estimator est;
  est.add(t0, 0, 1000, true);
  for (int s = 1; s <= 25; s++) est.add(t0 + seconds(s), s * 4 / 10, 1000, true);  // 0.4 B/s
  auto e = est.get(t0 + 25s, 10, 1000);
  EXPECT_EQ(e.bytesPerSecond, 0);
  EXPECT_FALSE(e.hasRemaining);
  EXPECT_EQ(roundSpeed(2.5), 3);
  EXPECT_EQ(roundSpeed(0.4), 0);
}

TEST(EstimatorTest, ResetsWhenTheCountGoesBackwards) {
  estimator est;
  for (int s = 0; s <= 25; s++) est.add(t0 + seconds(s), 1000 * s, 100000, true);
  est.add(t0 + 26s, 10, 100000, false);  // restic started over
  EXPECT_FALSE(est.get(t0 + 26s, 10, 100000).hasSpeed);
  auto e = est.get(t0 + 28s, 2010, 100000);
  EXPECT_EQ(e.bytesPerSecond, 1000);
  EXPECT_FALSE(e.hasRemaining);  // a fresh window, and totals not yet final again
}

}  // namespace
}  // namespace velmora::agent
