/*
 * Exercises the volume meter on its own and the heartbeat loop end to end, against a fake API,
 * disk and log sink. The loop tests share one pattern: prepare the fixture, attach a virtual
 * clock, start a Loop, move the clock to a chosen second, then compare what was recorded. Settings
 * and API answers must be in place before the Loop starts, because the first heartbeat goes out at
 * second 0. The slow-measurement test runs on real time instead, with short sleeps.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakes_test.h"
#include "base/json.h"

namespace velmora::agent {
namespace {

using namespace testing;
using Fixture = AgentFixture<Agent>;

// The tests find the meter's warnings in the log by this text, so it must match the logged message
// exactly.
const char kNoVolumes[] = "no se pudieron medir los volúmenes del servidor";

// The closed disk holds the measurement past the 50 ms timeout, so measure() gives up with an
// empty list while the work goes on behind it. The call count tells a reused measurement from a
// new one.
TEST(Volumes, ASlowMeasurementIsWaitedForOnceAndNeverTwice) {
  Fixture f;
  f.a.VolumesTimeout = 50ms;
  f.disk->setOpen(false);
  volumeMeter meter(f.a);

  EXPECT_TRUE(meter.measure().empty());
  ASSERT_TRUE(f.disk->waitCalls(1));
  auto warned = logged(*f.sink, kNoVolumes);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], errMeasureTimeout.text());
  EXPECT_EQ(warned[0]["level"], "WARN");

  // Still running: no second measurement, and the same error is not repeated.
  EXPECT_TRUE(meter.measure().empty());
  EXPECT_EQ(f.disk->calls(), 1);
  EXPECT_EQ(logged(*f.sink, kNoVolumes).size(), 1u);

  // Once it finishes, a heartbeat takes its result without waiting...
  f.disk->setOpen(true);
  std::vector<api::Volume> vols;
  // The open disk finishes at its own pace, so this polls up to 400 times, 5 ms apart, and stops
  // at the first list that isn't empty.
  for (int i = 0; i < 400 && vols.empty(); ++i) {
    vols = meter.measure();
    if (vols.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(vols.size(), 1u);
  EXPECT_EQ(vols[0].Path, "/");
  EXPECT_EQ(vols[0].TotalBytes, 100u);
  EXPECT_EQ(vols[0].FreeBytes, 40u);
  // Still one call: the volumes came from the measurement that had timed out, not from a second
  // one.
  EXPECT_EQ(f.disk->calls(), 1);
  // ...and the one after that measures again.
  EXPECT_EQ(meter.measure().size(), 1u);
  EXPECT_EQ(f.disk->calls(), 2);
}

// The meter remembers the last error and warns when a different one arrives. A success clears that
// memory, which is why the last step warns again about an error already logged in step 2.
TEST(Volumes, ErrorsAreLoggedWhenTheyChange) {
  Fixture f;
  volumeMeter meter(f.a);
  struct Step {
    Result<std::vector<diskspace::Volume>> answer;
    size_t warnings;  // after the step
  } steps[] = {
      {fail(Error("open /proc/self/mountinfo: permission denied")), 1},
      {fail(Error("open /proc/self/mountinfo: permission denied")), 1},
      {fail(Error("otro error")), 2},
      {std::vector<diskspace::Volume>{{"/", 1, 1}}, 2},
      {fail(Error("otro error")), 3},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    f.disk->answer(steps[i].answer);
    auto vols = meter.measure();
    EXPECT_EQ(vols.empty(), !steps[i].answer.has_value());
    EXPECT_EQ(logged(*f.sink, kNoVolumes).size(), steps[i].warnings);
  }
}

TEST(HeartbeatLoop, SendsTheTemplateWithVolumesAndLeavesEmptyKeysOut) {
  Fixture f;
  VirtualClock clock;
  f.useClock(clock);
  f.a.Heartbeat.Version = "v1.1.0";
  f.a.Heartbeat.OS = "linux";
  f.a.Heartbeat.Elevated = false;
  int onHeartbeat = 0;
  f.a.OnHeartbeat = [&] { ++onHeartbeat; };
  {
    Loop loop(f.a, clock);
    EXPECT_TRUE(loop.ready.fired());
    clock.advanceTo(60, 1);
  }
  auto hbs = f.api->calls("heartbeat");
  // Three heartbeats in 60 s: one at the start and one after each 30 s pause.
  ASSERT_EQ(hbs.size(), 3u);
  EXPECT_EQ(
      hbs[0].body.dump(),
      R"({"version":"v1.1.0","os":"linux","elevated":false,"volumes":[{"path":"/","totalBytes":100,"freeBytes":40}]})");
  EXPECT_EQ(f.api->times("heartbeat"), (std::vector<int64_t>{0, 30, 60}));
  EXPECT_EQ(onHeartbeat, 3);
}

// The answer at 30 s names a run this agent doesn't have, which must neither fail nor touch r1.
// The answer at 60 s names both, so the unknown id must not stop the loop from reaching r1.
TEST(HeartbeatLoop, CancelsTheRunsTheAnswerNames) {
  Fixture f;
  VirtualClock clock;
  f.useClock(clock);
  auto [jobCtx, release] = f.a.cancellable(Context(), "r1");
  std::atomic<int> beat{0};
  f.api->onHeartbeat = [&](const api::Heartbeat&) {
    api::HeartbeatResponse r;
    if (++beat == 2) r.CancelRunIDs = {"otro"};
    if (beat == 3) r.CancelRunIDs = {"otro", "r1"};
    return Result<api::HeartbeatResponse>(r);
  };
  Loop loop(f.a, clock);
  clock.advanceTo(30, 1);
  EXPECT_FALSE(jobCtx.done());
  clock.advanceTo(60, 1);
  EXPECT_TRUE(jobCtx.done());
  EXPECT_TRUE(Is(jobCtx.cause(), errCancelRequested));
  EXPECT_TRUE(Agent::cancelRequested(jobCtx));
  release();
}

// The failed heartbeat at 0 s puts its notes back, the one at 30 s delivers them, and the one at
// 60 s has none left. Two notes on the same repository stay separate entries, in the order they
// were noted.
TEST(HeartbeatLoop, RemovedLocksSurviveAFailedHeartbeat) {
  Fixture f;
  VirtualClock clock;
  f.useClock(clock);
  f.a.removedLocks().note({"agents/a1", 2, "interrupted"});
  f.a.removedLocks().note({"agents/a1", 1, "cancelled"});
  std::atomic<int> beat{0};
  f.api->onHeartbeat = [&](const api::Heartbeat&) -> Result<api::HeartbeatResponse> {
    if (++beat == 1) return fail(Error("POST https://api/agent/heartbeat: connection refused"));
    return api::HeartbeatResponse{};
  };
  {
    Loop loop(f.a, clock);
    // The heartbeat at 0 s failed, so readiness waits for the accepted one at 30 s.
    EXPECT_FALSE(loop.ready.fired());
    clock.advanceTo(60, 1);
    EXPECT_TRUE(loop.ready.fired());
  }
  auto hbs = f.api->calls("heartbeat");
  ASSERT_EQ(hbs.size(), 3u);
  Json locks = Json::parse(R"([{"repository":"agents/a1","locks":2,"reason":"interrupted"},)"
                           R"({"repository":"agents/a1","locks":1,"reason":"cancelled"}])");
  EXPECT_EQ(hbs[0].body["removedLocks"], locks);
  EXPECT_EQ(hbs[1].body["removedLocks"], locks);
  EXPECT_FALSE(hbs[2].body.contains("removedLocks"));
  auto warned = logged(*f.sink, "heartbeat fallido");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], "POST https://api/agent/heartbeat: connection refused");
}

TEST(HeartbeatLoop, RevokedTokenIsProbedQuietlyAtTheRevokedInterval) {
  Fixture f;
  VirtualClock clock;
  f.useClock(clock);
  f.a.UnauthorizedGrace = 60s;
  f.a.RevokedInterval = 300s;
  f.api->onHeartbeat = [](const api::Heartbeat&) -> Result<api::HeartbeatResponse> {
    return fail(statusError("POST", "/agent/heartbeat", 401, "revocado"));
  };
  {
    Loop loop(f.a, clock);
    clock.advanceTo(1000, 1);
  }
  // Rejections at 0, 30 and 60 s fill the 60 s grace, so the pause grows from 30 to 300 s: 360,
  // 660, 960. The next would fall at 1260, past the end of the test.
  EXPECT_EQ(f.api->times("heartbeat"), (std::vector<int64_t>{0, 30, 60, 360, 660, 960}));
  auto warned = logged(*f.sink, "heartbeat fallido");
  ASSERT_EQ(warned.size(), 3u);  // 0, 30 and 60 (the one that revokes)
  EXPECT_EQ(warned[0]["error"], "POST /agent/heartbeat: HTTP 401: revocado");
  EXPECT_TRUE(f.a.auth().revoked());
}

// The loop's signs of progress come at every round and, through a long
// pause (here the revoked token's), at least every AliveEvery.
TEST(HeartbeatLoop, ShowsProgressThroughLongPauses) {
  Fixture f;
  VirtualClock clock;
  f.useClock(clock);
  f.a.UnauthorizedGrace = 60s;
  f.a.RevokedInterval = 900s;
  f.a.AliveEvery = 100s;
  std::vector<int64_t> alive;
  f.a.OnAlive = [&] { alive.push_back(clock.elapsed()); };
  f.api->onHeartbeat = [](const api::Heartbeat&) -> Result<api::HeartbeatResponse> {
    return fail(statusError("POST", "/agent/heartbeat", 401, "revocado"));
  };
  {
    Loop loop(f.a, clock);
    clock.advanceTo(2000, 1);
  }
  ASSERT_FALSE(alive.empty());
  EXPECT_EQ(alive.front(), 0);
  // The last heartbeat is at 1860 s and the next slice ends at 1960, so a sign after 1900 proves
  // they continue inside the long pause.
  EXPECT_GE(alive.back(), 1900);
  // Equal neighbours are fine: the end of one pause and the start of the next round can both
  // signal in the same second.
  for (size_t i = 1; i < alive.size(); ++i) EXPECT_LE(alive[i] - alive[i - 1], 100) << "after " << alive[i - 1];
  EXPECT_EQ(f.api->times("heartbeat"), (std::vector<int64_t>{0, 30, 60, 960, 1860}));
}

TEST(HeartbeatLoop, SilentWhileUninstalling) {
  Fixture f;
  VirtualClock clock;
  f.useClock(clock);
  f.a.markUninstalled();
  {
    Loop loop(f.a, clock);
    clock.advanceTo(120, 1);
  }
  EXPECT_TRUE(f.api->calls("heartbeat").empty());
}

// A tool registry whose Refresh installs whatever the test put in next and stamps it with the
// virtual time. The mutex guards the list and its time; now and next are set before the Loop
// starts, and refreshes is read after it ends.
class Registry : public ToolRegistry {
 public:
  std::function<Time()> now;
  std::vector<api::DumpTool> next;
  int refreshes = 0;
  std::vector<api::DumpTool> Refresh(const Context&) override {
    std::lock_guard l(mu_);
    ++refreshes;
    tools_ = next;
    at_ = now();
    return tools_;
  }
  std::pair<std::vector<api::DumpTool>, std::optional<Time>> Snapshot() const override {
    std::lock_guard l(mu_);
    return {tools_, at_};
  }
  // The agent compares these texts to decide whether a refresh is worth logging, so a change of
  // path alone would pass as no change.
  std::string Describe(const std::vector<api::DumpTool>& tools) const override {
    std::string s;
    for (const auto& t : tools) s += (s.empty() ? "" : ", ") + t.Bin + " " + t.Version;
    return s.empty() ? "ninguna" : s;
  }
  std::optional<api::DumpTool> Find(const std::string&) const override { return std::nullopt; }

 private:
  mutable std::mutex mu_;
  std::vector<api::DumpTool> tools_;
  std::optional<Time> at_;
};

TEST(HeartbeatLoop, ToolsAreRefreshedWhenDueOrAskedFor) {
  Fixture f;
  VirtualClock clock;
  f.useClock(clock);
  auto reg = std::make_shared<Registry>();
  reg->now = [&] { return clock.now(); };
  reg->next = {{"postgresql", "pg_dump", "16.2", "/usr/bin/pg_dump"}};
  f.a.Tools = reg;
  f.a.ToolsInterval = 100s;
  std::atomic<int> beat{0};
  f.api->onHeartbeat = [&](const api::Heartbeat&) {
    api::HeartbeatResponse r;
    // The forced heartbeat that follows is the fourth, so it doesn't ask again.
    r.CheckTools = ++beat == 3;  // the heartbeat at 60 asks for a check
    return Result<api::HeartbeatResponse>(r);
  };
  {
    Loop loop(f.a, clock);
    clock.advanceTo(120, 1);
  }
  // 0: first refresh; 30: fresh enough; 60: asked, so a forced second
  // heartbeat follows at once; 90 and 120: fresh since 60.
  auto hbs = f.api->calls("heartbeat");
  ASSERT_EQ(hbs.size(), 6u);
  EXPECT_EQ(reg->refreshes, 2);
  // The clock stands at 120 s by now, so subtracting 120 s gives the loop's start and s counts
  // from there.
  auto at = [&](int s) { return formatRFC3339(clock.now() - 120s + std::chrono::seconds(s)); };
  EXPECT_EQ(hbs[0].body["toolsCheckedAt"], at(0));
  EXPECT_EQ(hbs[0].body["dumpTools"][0]["bin"], "pg_dump");
  // The regular heartbeat at 60 s still carries the first check, being younger than 100 s; the
  // forced one right after it has the new time.
  EXPECT_EQ(hbs[2].body["toolsCheckedAt"], at(0));
  EXPECT_EQ(hbs[3].body["toolsCheckedAt"], at(60));
  EXPECT_EQ(hbs[5].body["toolsCheckedAt"], at(60));
  EXPECT_EQ(logged(*f.sink, "la api pidió verificar las herramientas de dump").size(), 1u);
  // Logged on the first refresh, not on the second that found the same.
  auto found = logged(*f.sink, "herramientas de dump en este servidor: pg_dump 16.2");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["tools"][0]["path"], "/usr/bin/pg_dump");

  // Without a registry the request is ignored.
  Fixture g;
  VirtualClock clock2;
  g.useClock(clock2);
  g.api->onHeartbeat = [](const api::Heartbeat&) {
    api::HeartbeatResponse r;
    r.CheckTools = true;
    return Result<api::HeartbeatResponse>(r);
  };
  { Loop loop(g.a, clock2); }
  // With no registry the request must not trigger the second heartbeat, so the one at 0 s stands
  // alone.
  EXPECT_EQ(g.api->calls("heartbeat").size(), 1u);
  EXPECT_FALSE(g.api->calls("heartbeat")[0].body.contains("toolsCheckedAt"));
}

}  // namespace
}  // namespace velmora::agent
