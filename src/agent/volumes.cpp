#include "agent/volumes.h"

#include "agent/agent.h"

namespace velmora::agent {

const Error errMeasureTimeout("la medición no terminó a tiempo (¿un recurso de red caído?)");

volumeMeter::result volumeMeter::take() {
  if (measuring_) {
    auto arrived = measuring_->tryReceive();
    return arrived ? std::move(*arrived) : result{{}, errMeasureTimeout};
  }
  OneSlot<result> slot;
  measuring_ = slot;
  std::shared_ptr<const diskspace::DiskSpace> disk = settings_.disk();
  // The task owns what it uses, so it may finish after the heartbeat stopped waiting.
  task_ = std::thread([slot, disk] {
    auto vols = disk->Volumes();
    slot.trySend(vols ? result{std::move(*vols), {}} : result{{}, vols.error()});
  });
  auto arrived = slot.receiveFor(Context(), settings_.volumesTimeout());
  return arrived ? std::move(*arrived) : result{{}, errMeasureTimeout};
}

std::vector<api::Volume> volumeMeter::measure() {
  result r = take();
  if (!r.err.same(errMeasureTimeout)) {
    measuring_.reset();
    if (task_.joinable()) task_.join();  // it has delivered
  }
  if (r.err) {
    if (r.err.text() != lastErr_) {
      settings_.Log.warn("no se pudieron medir los volúmenes del servidor", {{"error", r.err}});
      lastErr_ = r.err.text();
    }
    return {};
  }
  lastErr_.clear();
  std::vector<api::Volume> out;
  for (const auto& v : r.volumes) out.push_back({v.Path, v.TotalBytes, v.FreeBytes});
  return out;
}

void volumeMeter::finish(Duration wait) {
  if (!task_.joinable()) return;
  if (measuring_ && !measuring_->receiveFor(Context(), wait)) {
    // Stuck in the system (a hung device): the task holds only its own
    // state, and waiting for it would wedge the stop.
    task_.detach();
  } else {
    task_.join();
  }
  measuring_.reset();
}

}  // namespace velmora::agent
