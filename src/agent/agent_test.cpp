#include "agent/agent.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent/fakes_test.h"

namespace velmora::agent {
namespace {

using namespace testing;

const Error kRevoked = statusError("POST", "/agent/heartbeat", 401, "revocado");

using Fixture = AgentFixture<Agent>;

// The authorization state alone, logging into memory.
struct AuthFixture {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Settings s;
  authorization auth{s};
  AuthFixture() { s.Log = Logger(sink).with({{"agentId", "agt_1"}}); }
};

TEST(AuthState, GraceRevocationAndResumption) {
  AuthFixture f;
  Time t0 = systemNow();
  Time t = t0;
  f.s.now = [&] { return t; };

  // A streak shorter than the grace is forgiven silently when it ends.
  f.auth.rejected();
  t += 9min;
  f.auth.rejected();
  EXPECT_FALSE(f.auth.revoked());
  f.auth.accepted();
  auto back = logged(*f.sink, "la api volvió a aceptar el token del agente");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["rejectedSince"], formatRFC3339(t0));
  f.auth.accepted();  // nothing to clear: no second line
  EXPECT_EQ(logged(*f.sink, "la api volvió a aceptar el token del agente").size(), 1u);

  // A new streak counts from its own first rejection.
  t += 1min;
  Time since = t;
  f.auth.rejected();
  t += 10min - 1s;
  f.auth.rejected();
  EXPECT_FALSE(f.auth.revoked());
  t += 1s;  // exactly the grace
  f.auth.rejected();
  EXPECT_TRUE(f.auth.revoked());
  auto lines = logLines(*f.sink);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["level"], "ERROR");
  EXPECT_EQ(lines.back()["msg"],
            "la api rechaza el token del agente desde hace 10m0s: se da por revocado (hay que volver a registrar el "
            "agente). Sigue probándolo cada 15m0s por si vuelve a servir");
  EXPECT_EQ(lines.back()["since"], formatRFC3339(since));
  EXPECT_EQ(lines.back()["agentId"], "agt_1");
  size_t count = f.sink->lines().size();
  t += 1h;
  f.auth.rejected();  // already revoked: nothing more is said
  EXPECT_EQ(f.sink->lines().size(), count);

  // While revoked, waiting for acceptance never ends well on its own: only
  // the end of the context ends it, or a success.
  auto [ended, end] = withCancel(Context());
  std::thread ender([end = end] { end(); });
  EXPECT_FALSE(f.auth.waitAccepted(ended));
  ender.join();
  std::atomic<int> woke{-1};
  std::thread waiter([&] { woke = f.auth.waitAccepted(Context()); });
  f.auth.accepted();
  waiter.join();
  EXPECT_EQ(woke, 1);
  EXPECT_FALSE(f.auth.revoked());
  back = logged(*f.sink, "la api volvió a aceptar el token del agente");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1]["rejectedSince"], formatRFC3339(since));
}

TEST(AuthState, RevocationMessageUsesTheSettingsAndRoundsToSeconds) {
  AuthFixture f;
  Time t = systemNow();
  f.s.now = [&] { return t; };
  f.s.UnauthorizedGrace = 90s;
  f.s.RevokedInterval = 1h;
  f.auth.rejected();
  t += 91500ms;
  f.auth.rejected();
  ASSERT_TRUE(f.auth.revoked());
  EXPECT_EQ(logLines(*f.sink).back()["msg"],
            "la api rechaza el token del agente desde hace 1m32s: se da por revocado (hay que volver a registrar el "
            "agente). Sigue probándolo cada 1h0m0s por si vuelve a servir");
}

TEST(AuthState, WaitsEndWithTheContext) {
  AuthFixture f;
  auto [ctx, cancel] = withCancel(Context());
  EXPECT_TRUE(f.auth.waitAccepted(ctx));
  cancel();
  EXPECT_FALSE(f.auth.waitAccepted(ctx));  // not revoked, but the context ended
  EXPECT_FALSE(f.s.sleep(ctx, 1h));

  Time t = systemNow();
  f.s.now = [&] { return t; };
  f.s.UnauthorizedGrace = 1s;
  f.auth.rejected();
  t += 1s;
  f.auth.rejected();
  ASSERT_TRUE(f.auth.revoked());
  EXPECT_FALSE(f.auth.waitAccepted(ctx));  // revoked and the context ended
  EXPECT_EQ(f.s.clock(), t);
}

// The whole timeline on virtual time: heartbeats every 30 s, claims every
// 20 s; the token is refused from second 1 on, revoked at the first refusal
// 10 min after the streak began, probed every 15 min, then accepted again.
TEST(Run, GraceAndRevocationTimeline) {
  Fixture f;
  VirtualClock clock;
  f.a.now = [&] { return clock.now(); };
  f.a.sleeper = [&](const Context& c, Duration d) { return clock.sleep(c, d); };
  f.api->clock = &clock;
  f.a.HeartbeatInterval = 30s;
  f.a.PollInterval = 20s;
  std::atomic<bool> refused{false};
  f.api->onHeartbeat = [&](const api::Heartbeat&) -> Result<api::HeartbeatResponse> {
    if (refused) return fail(kRevoked);
    return api::HeartbeatResponse{};
  };
  f.api->onClaim = [&]() -> Result<std::optional<api::Job>> {
    if (refused) return fail(statusError("POST", "/agent/jobs/claim", 401, "revocado"));
    return std::optional<api::Job>();
  };

  auto [ctx, stop] = withCancel(Context());
  Error runErr;
  std::thread runner([&, ctx = ctx] { runErr = f.a.Run(ctx); });
  clock.settle(2);
  refused = true;
  clock.advanceTo(619, 2);
  auto heartbeats = f.api->times("heartbeat");
  auto claims = f.api->times("claim");
  ASSERT_EQ(heartbeats.size(), 21u);  // 0, 30, ..., 600
  EXPECT_EQ(heartbeats.back(), 600);
  ASSERT_EQ(claims.size(), 31u);  // 0, 20, ..., 600
  EXPECT_FALSE(f.a.auth().revoked());
  EXPECT_EQ(logged(*f.sink, "heartbeat fallido").size(), 20u);
  EXPECT_EQ(logged(*f.sink, "polling de jobs fallido").size(), 30u);

  // 620: the claim's refusal is the first one 10 min after the streak began
  // (the claim at 20 s); polling then waits for the token. The heartbeats
  // slow down to one per 15 min and say nothing more. The clock stays at 620
  // until the refusal is handled: polling then waits off the clock.
  clock.advanceTo(620, 1);
  ASSERT_TRUE(f.sink->waitFor(
      "la api rechaza el token del agente desde hace 10m0s: se da por revocado (hay que volver a registrar el agente). "
      "Sigue probándolo cada 15m0s por si vuelve a servir"));
  clock.advanceTo(2429, 1);
  EXPECT_TRUE(f.a.auth().revoked());
  EXPECT_EQ(f.api->times("claim").size(), 32u);
  EXPECT_EQ(f.api->times("claim").back(), 620);
  heartbeats = f.api->times("heartbeat");
  EXPECT_EQ(std::vector<int64_t>(heartbeats.end() - 3, heartbeats.end()), (std::vector<int64_t>{600, 630, 1530}));
  EXPECT_EQ(logged(*f.sink, "heartbeat fallido").size(), 20u);
  EXPECT_EQ(logged(*f.sink, "polling de jobs fallido").size(), 31u);
  auto revokedLines = logged(
      *f.sink,
      "la api rechaza el token del agente desde hace 10m0s: se da por revocado (hay que volver a registrar el agente). "
      "Sigue probándolo cada 15m0s por si vuelve a servir");
  EXPECT_EQ(revokedLines.size(), 1u);

  // Accepted again at the probe of 2430: polling resumes one pause later.
  refused = false;
  clock.advanceTo(2449, 2);
  EXPECT_EQ(f.api->times("claim").back(), 620);
  clock.advanceTo(2450, 2);
  EXPECT_EQ(f.api->times("claim").back(), 2450);
  EXPECT_FALSE(f.a.auth().revoked());
  auto back = logged(*f.sink, "la api volvió a aceptar el token del agente");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["rejectedSince"], formatRFC3339(clock.now() - 2430s));

  stop();
  runner.join();
  EXPECT_FALSE(runErr);
}

TEST(Run, NoClaimBeforeTheFirstSuccessfulHeartbeat) {
  Fixture f;
  VirtualClock clock;
  f.a.sleeper = [&](const Context& c, Duration d) { return clock.sleep(c, d); };
  f.api->clock = &clock;
  std::atomic<bool> down{true};
  f.api->onHeartbeat = [&](const api::Heartbeat&) -> Result<api::HeartbeatResponse> {
    if (down) return fail(statusError("POST", "/agent/heartbeat", 503, "mantenimiento"));
    return api::HeartbeatResponse{};
  };
  auto [ctx, stop] = withCancel(Context());
  std::thread runner([&, ctx = ctx] { EXPECT_FALSE(f.a.Run(ctx)); });
  clock.settle(1);
  clock.advanceTo(3600, 1);  // an hour of failures: only the heartbeat sleeps
  EXPECT_EQ(f.api->times("heartbeat").size(), 121u);
  EXPECT_TRUE(f.api->times("claim").empty());
  EXPECT_FALSE(f.a.auth().revoked());  // 503 is no refusal of the token
  down = false;
  clock.advanceTo(3630, 2);
  EXPECT_EQ(f.api->times("claim"), (std::vector<int64_t>{3630}));
  stop();
  runner.join();
}

class Restarting : public Updater {
 public:
  std::pair<bool, Error> Apply(const Context&, const UpdateTarget& t,
                               const std::function<void(const std::string&)>& onStep) override {
    target = t;
    onStep("download");
    onStep("install");
    return {true, {}};
  }
  UpdateTarget target;
};

TEST(Run, EndsWithErrRestartAfterAnUpdate) {
  Fixture f;
  auto updater = std::make_shared<Restarting>();
  f.a.Updater = updater;
  f.a.Heartbeat.Version = "v1.1.0";
  api::Job job;
  job.Kind = "update";
  job.RunID = "r1";
  job.JobID = "j1";
  job.Version = "v1.2.0";
  f.api->queue(job);
  Error err = f.a.Run(Context());
  EXPECT_TRUE(Is(err, ErrRestart));
  EXPECT_EQ(updater->target.Version, "v1.2.0");
  std::vector<std::string> steps;
  for (const auto& c : f.api->calls("event")) steps.push_back(c.body["step"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"download", "install", "restart"}));
  EXPECT_TRUE(f.api->calls("result").empty());  // the new version reports
  auto taken = logged(*f.sink, "job de actualización tomado");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]["version"], "v1.2.0");
  EXPECT_EQ(taken[0]["from"], "v1.1.0");
  EXPECT_EQ(logged(*f.sink, "agente actualizado: se reinicia con la versión nueva").size(), 1u);
}

TEST(RemovedLocks, TakenRestoredAndCapped) {
  removedLocksLog removed;
  for (int i = 0; i < 25; ++i) removed.note({"repo" + std::to_string(i), 1, "interrupted"});
  auto taken = removed.take();
  ASSERT_EQ(taken.size(), 20u);
  EXPECT_EQ(taken.front().Repository, "repo5");
  EXPECT_TRUE(removed.take().empty());
  removed.note({"later", 1, "cancelled"});
  removed.restore(taken);  // the given-back ones first, the newest 20 kept
  auto again = removed.take();
  ASSERT_EQ(again.size(), 20u);
  EXPECT_EQ(again.front().Repository, "repo6");
  EXPECT_EQ(again.back().Repository, "later");
  removed.restore({});
  EXPECT_TRUE(removed.take().empty());
}

}  // namespace
}  // namespace velmora::agent
