// The heartbeat: the agent's sign of life, its description of the machine
// and its probe of the token.
#include "agent/agent.h"
#include "base/format.h"
#include "base/json.h"

namespace velmora::agent {

const Error errMeasureTimeout("la medición no terminó a tiempo (¿un recurso de red caído?)");

namespace {

Json toolsJson(const std::vector<api::DumpTool>& tools) {
  Json a = Json::array();
  for (const auto& t : tools) a.push_back(api::encode(t));
  return a;
}

}  // namespace

void Agent::heartbeatLoop(const Context& ctx, Signal ready) {
  bool first = true;
  while (!ctx.done()) {
    if (uninstalled) {
      if (!sleep(ctx, HeartbeatInterval)) return;
      continue;
    }
    api::Heartbeat hb = heartbeat(ctx, false);
    hb.RemovedLocks = takeRemovedLocks();
    auto resp = API->Heartbeat(ctx, hb);
    if (!resp)
      restoreRemovedLocks(std::move(hb.RemovedLocks));
    else
      for (const auto& id : resp->CancelRunIDs) cancelRun(id);

    if (resp && resp->CheckTools && Tools) {
      Log.info("la api pidió verificar las herramientas de dump");
      auto again = API->Heartbeat(ctx, heartbeat(ctx, true));
      if (!again && !ctx.done()) Log.warn("heartbeat fallido", {{"error", again.error()}});
    }

    Duration pause = HeartbeatInterval;
    if (!resp && Is(resp.error(), api::ErrRejected)) {
      if (!revoked()) Log.warn("heartbeat fallido", {{"error", resp.error()}});
      rejected();
      if (revoked()) pause = revokedInterval();
    } else if (!resp) {
      if (!ctx.done()) Log.warn("heartbeat fallido", {{"error", resp.error()}});
    } else {
      accepted();
      if (first) ready.fire();
      first = false;
      if (OnHeartbeat) OnHeartbeat();
    }
    if (!sleep(ctx, pause)) return;
  }
}

api::Heartbeat Agent::heartbeat(const Context& ctx, bool force) {
  api::Heartbeat hb = Heartbeat;
  hb.Volumes = volumes();
  if (!Tools) return hb;
  auto [tools, checkedAt] = Tools->Snapshot();
  Duration period = ToolsInterval > Duration::zero() ? ToolsInterval : std::chrono::minutes(10);
  if (force || !checkedAt || clock() - *checkedAt >= period) {
    std::string before = Tools->Describe(tools);
    auto found = Tools->Refresh(ctx);
    std::string after = Tools->Describe(found);
    if (!checkedAt || after != before)
      Log.info("herramientas de dump en este servidor: " + after, {{"tools", toolsJson(found)}});
    std::tie(tools, checkedAt) = Tools->Snapshot();
  }
  hb.DumpTools = std::move(tools);
  hb.ToolsCheckedAt = checkedAt;
  return hb;
}

std::vector<api::Volume> Agent::volumes() {
  volumesResult result;
  if (measuring) {
    auto arrived = measuring->tryReceive();
    result = arrived ? std::move(*arrived) : volumesResult{{}, errMeasureTimeout};
  } else {
    OneSlot<volumesResult> slot;
    measuring = slot;
    std::shared_ptr<const diskspace::DiskSpace> disk = Disk;
    if (!disk) disk = std::make_shared<diskspace::systemDisk>();
    // The task owns what it uses, so it may finish after the heartbeat stopped waiting.
    measureTask = std::thread([slot, disk] {
      auto vols = disk->Volumes();
      slot.trySend(vols ? volumesResult{std::move(*vols), {}} : volumesResult{{}, vols.error()});
    });
    Duration limit = VolumesTimeout != Duration::zero() ? VolumesTimeout : std::chrono::seconds(5);
    auto arrived = slot.receiveFor(Context(), limit);
    result = arrived ? std::move(*arrived) : volumesResult{{}, errMeasureTimeout};
  }
  if (!result.err.same(errMeasureTimeout)) {
    measuring.reset();
    if (measureTask.joinable()) measureTask.join();  // it has delivered
  }
  if (result.err) {
    if (result.err.text() != volumesErr) {
      Log.warn("no se pudieron medir los volúmenes del servidor", {{"error", result.err}});
      volumesErr = result.err.text();
    }
    return {};
  }
  volumesErr.clear();
  std::vector<api::Volume> out;
  for (const auto& v : result.volumes) out.push_back({v.Path, v.TotalBytes, v.FreeBytes});
  return out;
}

void Agent::endMeasurement(Duration wait) {
  if (!measureTask.joinable()) return;
  if (measuring && !measuring->receiveFor(Context(), wait)) {
    // Stuck in the system (a hung device): the task holds only its own
    // state, and waiting for it would wedge the stop.
    measureTask.detach();
  } else {
    measureTask.join();
  }
  measuring.reset();
}

}  // namespace velmora::agent
