/*
 * Checks progress figures, their JSON form and the reporting task without real waiting where
 * timing matters. The first tests call update, advance and take directly and move a clock by hand
 * between calls. The table test feeds fixed figures to progressEvent and compares the encoded
 * event. The last test runs the real task on a virtual clock and counts the events that reach the
 * fixture's API.
 */
#include "agent/progress.h"

#include <gtest/gtest.h>

#include "agent/fakes_test.h"
#include "base/json.h"

namespace velmora::agent {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Time stands still until a test moves t. The progress objects read it through a lambda that
// captures the clock by reference, so a move shows at their next reading.
class Clock {
 public:
  Time now() const { return t; }
  Time t = sys_days(year(2026) / 12 / 15) + 10h;
};

TEST(ProgressTest, ChangesAndEstimates) {
  Clock c;
  progress p([&] { return c.now(); });
  auto t = p.take();
  EXPECT_FALSE(t.changed);  // nothing yet
  p.update({100, 1, 1000, 10, false});
  c.t += 500ms;
  p.update({150, 1, 1000, 10, false});  // under a second apart: latest moves, one sample kept
  t = p.take();
  EXPECT_TRUE(t.changed);
  EXPECT_EQ(t.latest.BytesDone, 150);
  EXPECT_FALSE(t.est.hasSpeed);
  EXPECT_FALSE(p.take().changed);  // nothing new and the same estimate
  c.t += 1500ms;                   // 2 s after the first sample: a speed appears, which alone is a change
  t = p.take();
  EXPECT_TRUE(t.changed);
  EXPECT_TRUE(t.est.hasSpeed);
  // Measured from the first sample: (150 - 100) bytes over 2 s gives 25. The report at 500 ms
  // moved the latest figure but not the start of the measurement.
  EXPECT_EQ(t.est.bytesPerSecond, 25);
  EXPECT_FALSE(t.est.upload.measured);
}

TEST(ProgressTest, AdvanceAddsEarlierPartsAndNoTotalHidesTotals) {
  // With no clock function given, progress falls back to systemNow; nothing checked here depends
  // on the time.
  progress p({}, true);
  p.update({100, 2, 500, 5, true});
  // Repeats the part's own figures as the new base, so the next report gives 100 + 30 = 130 bytes
  // and 2 + 1 = 3 files.
  p.advance({100, 2, 0, 0, false});
  p.update({30, 1, 900, 9, true});
  auto t = p.take();
  EXPECT_EQ(t.latest.BytesDone, 130);
  EXPECT_EQ(t.latest.FilesDone, 3);
  EXPECT_EQ(t.latest.TotalBytes, 0);
  EXPECT_FALSE(t.latest.TotalKnown);
  api::RunResult r;
  p.processed(r);
  EXPECT_EQ(r.BytesProcessed, 130);
  api::RunResult none;
  // A fresh progress has no figures, so processed returns early and both optional fields stay
  // empty.
  progress().processed(none);
  EXPECT_FALSE(none.BytesProcessed);
  EXPECT_FALSE(none.FilesProcessed);
}

TEST(ProgressTest, UploadIsMeasuredWhenACounterIsSet) {
  Clock c;
  progress p([&] { return c.now(); });
  int64_t sent = 0;
  p.setUploaded([&] { return sent; });
  auto t = p.take();
  EXPECT_TRUE(t.est.upload.measured);
  // One sample spans no time, so there is a byte count but no speed yet.
  EXPECT_FALSE(t.est.upload.hasSpeed);
  c.t += 2s;
  sent = 5000;
  t = p.take();
  EXPECT_EQ(t.est.upload.bytes, 5000);
  EXPECT_EQ(t.est.upload.bytesPerSecond, 2500);
  // No update was called: the upload figures alone, 5000 bytes in 2 s, make this a change.
  EXPECT_TRUE(t.changed);
}

// Each figure lands in its own field of the event, and only when it exists.
TEST(ProgressEventTest, MapsEveryFieldOnTheWire) {
  const Time until = sys_days(year(2026) / 12 / 15) + 18h;
  progress::taken t;
  // Totals are set here on purpose, so the cases with noTotal prove that progressEvent drops them.
  t.latest = {700, 7, 1000, 10, true};
  struct Case {
    const char* name;
    estimate est;
    bool noTotal;
    std::optional<uploadLimitNow> limit;
    const char* want;
  };
  // In each estimate a value is followed by the flag that says it exists: speed, remaining
  // seconds, then upload bytes and upload speed. The last case shows that a measured 0 and a limit
  // of 0 are still sent.
  const Case cases[] = {
      {"figures only",
       {},
       false,
       std::nullopt,
       R"({"step":"backup","bytesProcessed":700,"filesProcessed":7,"totalBytes":1000,"totalFiles":10})"},
      {"no totals", {}, true, std::nullopt, R"({"step":"backup","bytesProcessed":700,"filesProcessed":7})"},
      {"every estimate and a limit until a time",
       {25, true, 12, true, {5000, true, 2500, true}},
       true,
       uploadLimitNow{100, until},
       R"({"step":"backup","bytesProcessed":700,"filesProcessed":7,"bytesPerSecond":25,"secondsRemaining":12,)"
       R"("uploadLimitKiBps":100,"uploadLimitUntil":"UNTIL","bytesUploaded":5000,)"
       R"("uploadBytesPerSecond":2500})"},
      {"measured upload without a speed yet, an unlimited limiter",
       {0, false, 0, false, {0, true, 0, false}},
       true,
       uploadLimitNow{0, std::nullopt},
       R"({"step":"backup","bytesProcessed":700,"filesProcessed":7,"uploadLimitKiBps":0,"bytesUploaded":0})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    t.est = tc.est;
    Json got = api::encode(progressEvent("backup", t, tc.noTotal, tc.limit));
    std::string want = tc.want;
    // The expected text depends on the local time zone, so it is filled in at run time; 5 is the
    // length of the placeholder.
    if (auto at = want.find("UNTIL"); at != std::string::npos) want.replace(at, 5, formatRFC3339Local(until));
    EXPECT_EQ(got, Json::parse(want)) << got.dump();
  }
}

TEST(ReportProgressTest, SendsOnlyChangesAndNothingAfterStop) {
  testing::AgentFixture<Agent> fx;
  testing::VirtualClock clock;
  fx.useClock(clock);
  fx.a.ProgressInterval = 10s;
  testing::VirtualClock still;  // the figures' own clock: no estimate ever changes
  progress p(still.fn());
  auto [ctx, cancel] = withCancel(Context());
  {
    progressReporter r = fx.a.reportProgress(ctx, "run1", "backup", p, nullptr, fx.a.Log);
    p.update({10, 1, 100, 2, false});
    clock.settle(1);
    clock.advanceTo(50, 1);  // five intervals, new figures only in the first
    // stop joins the task, so the events counted below are final. The destructor's second stop
    // finds no thread left to join.
    r.stop();
  }
  clock.settle(0);
  auto events = fx.api->calls("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].runId, "run1");
  // Totals are sent although TotalKnown is false, because progressEvent looks only at noTotal.
  EXPECT_EQ(events[0].body, Json::parse(R"({"step":"backup","bytesProcessed":10,"filesProcessed":1,)"
                                        R"("totalBytes":100,"totalFiles":2})"));
  // These figures would count as a change, so a task still running would send a second event.
  p.update({20, 2, 100, 2, false});
  clock.advanceTo(100, 0);
  EXPECT_EQ(fx.api->calls("event").size(), 1u);
}

}  // namespace
}  // namespace velmora::agent
