// The heartbeat: the agent's sign of life, its description of the machine
// and its probe of the token.
#include "agent/agent.h"
#include "base/format.h"
#include "base/json.h"

namespace velmora::agent {

namespace {

Json toolsJson(const std::vector<api::DumpTool>& tools) {
  Json a = Json::array();
  for (const auto& t : tools) a.push_back(api::encode(t));
  return a;
}

}  // namespace

// Sleeps for d in slices of at most AliveEvery, calling OnAlive before the first and after each
// completed one: 250 s with AliveEvery at 100 s gives slices of 100, 100 and 50 s and four calls.
// Returns false as soon as a sleep does, which ends the heartbeat loop. A zero or negative
// AliveEvery takes the plain sleep, since left would never shrink in the loop.
bool Agent::pauseAlive(const Context& ctx, Duration d) {
  if (OnAlive) OnAlive();
  if (!OnAlive || AliveEvery <= Duration::zero()) return sleep(ctx, d);
  for (Duration left = d; left > Duration::zero(); left -= AliveEvery) {
    if (!sleep(ctx, std::min(left, AliveEvery))) return false;
    OnAlive();
  }
  return true;
}

void Agent::heartbeatLoop(const Context& ctx, Signal ready) {
  bool first = true;
  while (!ctx.done()) {
    if (uninstalled_) {
      if (!pauseAlive(ctx, HeartbeatInterval)) return;
      continue;
    }
    api::Heartbeat hb = heartbeat(ctx, false);
    // Taking empties the pending list, so a failed send must put the notes back or the API would
    // never hear of those locks.
    hb.RemovedLocks = removedLocks_.take();
    auto resp = API->Heartbeat(ctx, hb);
    if (!resp) {
      removedLocks_.restore(std::move(hb.RemovedLocks));
    } else {
      for (const auto& id : resp->CancelRunIDs) cancelRun(id);
    }

    if (resp && resp->CheckTools && Tools) {
      Log.info("la api pidió verificar las herramientas de dump");
      auto again = API->Heartbeat(ctx, heartbeat(ctx, true));
      if (!again && !ctx.done()) Log.warn("heartbeat fallido", {{"error", again.error()}});
    }

    Duration pause = HeartbeatInterval;
    if (!resp && Is(resp.error(), api::ErrRejected)) {
      // Logged before rejected() runs, so the rejection that completes the revocation still shows
      // while later ones stay quiet.
      if (!auth_.revoked()) Log.warn("heartbeat fallido", {{"error", resp.error()}});
      auth_.rejected();
      if (auth_.revoked()) pause = revokedInterval();
    } else if (!resp) {
      if (!ctx.done()) Log.warn("heartbeat fallido", {{"error", resp.error()}});
    } else {
      auth_.accepted();
      // Fired by the first accepted heartbeat, however many failed before it.
      if (first) ready.fire();
      first = false;
      if (OnHeartbeat) OnHeartbeat();
    }
    if (!pauseAlive(ctx, pause)) return;
  }
}

api::Heartbeat Agent::heartbeat(const Context& ctx, bool force) {
  api::Heartbeat hb = Heartbeat;
  hb.Volumes = volumes_.measure();
  if (!Tools) return hb;
  auto [tools, checkedAt] = Tools->Snapshot();
  Duration period = ToolsInterval > Duration::zero() ? ToolsInterval : std::chrono::minutes(10);
  if (force || !checkedAt || clock() - *checkedAt >= period) {
    std::string before = Tools->Describe(tools);
    auto found = Tools->Refresh(ctx);
    std::string after = Tools->Describe(found);
    if (!checkedAt || after != before)
      Log.info("herramientas de dump en este servidor: " + after, {{"tools", toolsJson(found)}});
    // Read again because checkedAt still holds the time from before the refresh, and the list must
    // go out with its own check time.
    std::tie(tools, checkedAt) = Tools->Snapshot();
  }
  hb.DumpTools = std::move(tools);
  hb.ToolsCheckedAt = checkedAt;
  return hb;
}

}  // namespace velmora::agent
