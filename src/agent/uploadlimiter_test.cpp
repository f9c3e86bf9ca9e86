/*
 * Builds upload limiters through the agent's limitUpload and checks which of three shapes results:
 * a bare fixed limit, a fixed limit with a measuring proxy, or a scheduled limit throttled in the
 * proxy. A virtual clock picks the schedule window, while a fake API and a log sink record what
 * the limiter reports. Tests that cross a window boundary create the limiter first, then move the
 * clock and wait for the follower thread before reading its events.
 */
#include "agent/uploadlimiter.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/fakes_test.h"
#include "tests/support/envcompat.h"

namespace velmora::agent {
namespace {

using namespace testing;
using namespace std::chrono;

TEST(UploadLimitText, DescribesRatesAndOrigins) {
  // A rate of 0 or less wins over the source, so 0 with "policy" names no origin; an unknown
  // source leaves just the rate.
  struct Case {
    int kibps;
    std::string source, want;
  } cases[] = {{0, "policy", "sin límite"},
               {-5, "", "sin límite"},
               {200, "policy", "200 KiB/s (de la policy)"},
               {200, "server", "200 KiB/s (del servidor)"},
               {200, "otro", "200 KiB/s"}};
  for (const auto& c : cases) {
    api::Job job;
    job.UploadLimitKiBps = c.kibps;
    job.UploadLimitSource = c.source;
    EXPECT_EQ(uploadLimit(job), c.want);
  }
}

// Every day, 00:00-12:00 at `morning` and 12:00-00:00 at `afternoon`, UTC.
api::UploadLimitSchedule schedule(int morning, int afternoon, std::string zone = "UTC") {
  // With all seven days listed, the two windows cover the whole week, so the default rate of 0
  // never applies.
  std::vector<int> all = {0, 1, 2, 3, 4, 5, 6};
  return api::UploadLimitSchedule{
      zone, 0,
      std::vector<api::UploadLimitWindow>{{all, "00:00", "12:00", morning}, {all, "12:00", "00:00", afternoon}}};
}

class Limits : public ::testing::Test {
 protected:
  Limits() {
    // The follower works in real time even though the clock is virtual; a short interval lets it
    // notice setNow quickly.
    fx.a.UploadLimitInterval = 10ms;
    fx.a.now = clock.fn();
    creds.Bucket = "b";
    creds.Region = "us-east-1";
    creds.Endpoint = "https://s3.example:9000";
    job.RunID = "run1";
    job.UploadLimitKiBps = 500;
    job.UploadLimitSource = "policy";
  }
  std::unique_ptr<uploadLimiter> limit(bool measure) {
    return fx.a.limitUpload(Context(), job, creds, measure, fx.a.Log);
  }
  void setNow(Time t) { clock.set(t); }

  // Starts at 09:00 UTC, inside the morning window. Declared before the fixture so that it is
  // destroyed after the agent that reads it.
  VirtualClock clock{sys_days(year(2026) / 12 / 15) + 9h};
  AgentFixture<Agent> fx;
  api::Credentials creds;
  api::Job job;
};

TEST_F(Limits, FixedLimitGoesToResticWithOrWithoutAMeter) {
  auto plain = limit(false);
  EXPECT_EQ(plain->flagKiBps(), 500);
  restic::Repository repo{"s3:x"};
  EXPECT_EQ(plain->through(repo).ProxyURL, "");
  // Without a schedule both limit fields stay absent, so the JSON holds the step alone.
  EXPECT_EQ(api::toJSON(plain->enter("backup")), R"({"step":"backup"})");
  EXPECT_FALSE(plain->uploadedCounter());

  auto measured = limit(true);
  EXPECT_EQ(measured->flagKiBps(), 500);
  auto routed = measured->through(repo);
  EXPECT_TRUE(routed.ProxyURL.starts_with("http://")) << routed.ProxyURL;
  EXPECT_EQ(routed.StuckRequestTimeout, Duration::zero());
  // The first call fetches the counter, the second reads it: nothing has been sent yet.
  EXPECT_EQ(measured->uploadedCounter()(), 0);
  EXPECT_FALSE(measured->until());
  // An empty window list is no schedule.
  job.UploadLimitSchedule = api::UploadLimitSchedule{"UTC", 100, std::vector<api::UploadLimitWindow>{}};
  // The answer is the job's 500, neither the schedule's default of 100 nor the 0 that a schedule
  // in force gives.
  EXPECT_EQ(limit(false)->flagKiBps(), 500);
}

TEST_F(Limits, ScheduleThrottlesThroughTheProxyInsteadOfRestic) {
  job.UploadLimitSchedule = schedule(1000, 10);
  auto ul = limit(true);
  EXPECT_EQ(ul->flagKiBps(), 0);
  auto routed = ul->through(restic::Repository{"s3:x"});
  EXPECT_TRUE(routed.ProxyURL.starts_with("http://"));
  EXPECT_EQ(routed.StuckRequestTimeout, 4224s);  // the slowest rate, 10 KiB/s
  auto ev = ul->enter("backup");
  EXPECT_EQ(ev.UploadLimitKiBps, 1000);
  ASSERT_TRUE(ev.UploadLimitUntil);
  EXPECT_EQ(formatRFC3339(*ev.UploadLimitUntil), "2026-12-15T12:00:00Z");
  auto started = logged(*fx.sink, "límite de subida por franjas: 1000 KiB/s");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["origin"], "franja lun-dom 00:00-12:00, de la policy");
  EXPECT_EQ(started[0]["timezone"], "UTC");
  EXPECT_EQ(started[0]["windows"], 2);
  // The log carries the duration in nanoseconds; 4224 s exceeds 32 bits there, hence the int64_t.
  EXPECT_EQ(started[0]["stuckRequestTimeout"], int64_t{4224} * 1000000000);
}

TEST_F(Limits, RateChangesAreLoggedAndSentWithTheCurrentStep) {
  job.UploadLimitSchedule = schedule(1000, 100);
  auto ul = limit(true);
  ul->enter("backup");
  // Exactly 12:00 already belongs to the afternoon window, so the rate falls to 100 until the next
  // midnight.
  setNow(sys_days(year(2026) / 12 / 15) + 12h);
  ASSERT_TRUE(fx.api->waitFor("event", 1));
  auto ev = fx.api->calls("event")[0];
  EXPECT_EQ(ev.runId, "run1");
  EXPECT_EQ(ev.body["step"], "backup");
  EXPECT_EQ(ev.body["uploadLimitKiBps"], 100);
  EXPECT_EQ(ev.body["uploadLimitUntil"], "2026-12-16T00:00:00Z");
  auto line = logged(*fx.sink, "límite de subida: 1000 KiB/s → 100 KiB/s");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["timezone"], "UTC");
  EXPECT_EQ(line[0]["origin"], "franja lun-dom 12:00-00:00, de la policy");
  ul->close();
}

TEST_F(Limits, SameRateNoEventAndZeroIsNoLimit) {
  job.UploadLimitSchedule = schedule(300, 300);
  auto ul = limit(false);
  setNow(sys_days(year(2026) / 12 / 15) + 13h);
  // The follower refreshes one at a time: by its second read of the new time
  // the first refresh has had its say.
  ASSERT_TRUE(clock.waitReads(clock.reads() + 2));
  // Crossing noon from 300 to 300 changes the window but not the rate, so nothing is sent.
  EXPECT_TRUE(fx.api->calls("event").empty());
  ul->close();

  job.UploadLimitSchedule = schedule(300, 0);
  // The clock must go back before the new limiter is built, so that it starts at 300 and sees a
  // change to 0.
  setNow(sys_days(year(2026) / 12 / 15) + 9h);
  ul = limit(false);
  setNow(sys_days(year(2026) / 12 / 15) + 13h);
  ASSERT_TRUE(fx.api->waitFor("event", 1));
  // No limit is sent as an explicit 0, not as a missing key.
  EXPECT_EQ(fx.api->calls("event")[0].body["uploadLimitKiBps"], 0);
  EXPECT_EQ(logged(*fx.sink, "límite de subida: 300 KiB/s → sin límite").size(), 1u);
}

TEST_F(Limits, UnusableSchedulesFallBackToTheFixedLimit) {
  job.UploadLimitSchedule = schedule(1000, 10, "Marte/Olympus");
  auto ul = limit(true);
  // The unknown time zone discards the schedule, so restic gets the fixed rate again.
  EXPECT_EQ(ul->flagKiBps(), 500);
  EXPECT_FALSE(ul->through(restic::Repository{}).ProxyURL.empty());  // still measured
  auto warn =
      logged(*fx.sink, "no se pueden aplicar las franjas del límite de subida: el job corre con el límite fijo");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["uploadLimit"], "500 KiB/s (de la policy)");
}

TEST_F(Limits, ASocksUpstreamLeavesNoLocalProxy) {
  setenv("HTTPS_PROXY", "socks5://127.0.0.1:1080", 1);
  job.UploadLimitSchedule = schedule(1000, 10);
  auto ul = limit(true);
  // The variable is process-wide; it is needed only while the limiter is built, and clearing it
  // keeps it from later tests.
  unsetenv("HTTPS_PROXY");
  // Scheduled throttling needs the local proxy; without one, the job falls back to restic's fixed
  // 500.
  EXPECT_EQ(ul->flagKiBps(), 500);
  EXPECT_EQ(ul->through(restic::Repository{}).ProxyURL, "");
  EXPECT_EQ(logged(*fx.sink, "no se puede medir la velocidad de subida: el job sale directo").size(), 1u);
}

}  // namespace
}  // namespace velmora::agent
