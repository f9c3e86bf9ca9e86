#include "agent/agent.h"

#include "base/format.h"

namespace velmora::agent {

namespace {
constexpr size_t kMaxRemovedLocks = 20;
constexpr size_t kMaxResultText = 2000;
}  // namespace

const Error errCancelRequested("la api pidió cancelar el job");

Agent::~Agent() { endMeasurement(Duration::zero()); }

Error Agent::Run(const Context& ctx) {
  auto [runCtx, runCancel] = withCancel(ctx);
  auto [loopsCtx, loopsCancel] = withCancel(runCtx);
  stopLoops = loopsCancel;
  Signal ready;

  std::thread heartbeatTask([&, ready] { heartbeatLoop(loopsCtx, ready); });
  std::thread pollTask([&, ready, runCancel = runCancel] {
    if (!ready.wait(loopsCtx)) return;
    recoverLocks(loopsCtx);
    pollLoop(loopsCtx, runCancel);
  });
  std::thread browseTask;
  if (Browser)
    browseTask = std::thread([&, ready] {
      if (ready.wait(loopsCtx)) browseLoop(loopsCtx);
    });
  heartbeatTask.join();
  pollTask.join();
  if (browseTask.joinable()) browseTask.join();
  loopsCancel();
  // A measurement stuck in the system has had its time; it may not hold up the stop.
  endMeasurement(VolumesTimeout > Duration::zero() ? VolumesTimeout : std::chrono::seconds(5));

  if (uninstalled) {
    Log.info("el agente se está desinstalando: espera a que se detenga el servicio");
    runCtx.wait();
    return {};
  }
  Error cause = runCtx.done() ? runCtx.cause() : Error();
  runCancel();
  if (Is(cause, ErrRestart)) return cause;
  return {};
}

bool Agent::sleep(const Context& ctx, Duration d) const {
  if (sleeper) return sleeper(ctx, d);
  return velmora::sleep(ctx, d);
}

Time Agent::clock() const { return now ? now() : systemNow(); }

std::vector<api::RemovedLocks> Agent::takeRemovedLocks() {
  std::lock_guard l(locksMu);
  return std::exchange(removedLocks, {});
}

void Agent::restoreRemovedLocks(std::vector<api::RemovedLocks> locks) {
  if (locks.empty()) return;
  std::lock_guard l(locksMu);
  locks.insert(locks.end(), removedLocks.begin(), removedLocks.end());
  if (locks.size() > kMaxRemovedLocks) locks.erase(locks.begin(), locks.end() - kMaxRemovedLocks);
  removedLocks = std::move(locks);
}

void Agent::noteRemovedLocks(api::RemovedLocks entry) {
  std::lock_guard l(locksMu);
  removedLocks.push_back(std::move(entry));
  if (removedLocks.size() > kMaxRemovedLocks)
    removedLocks.erase(removedLocks.begin(), removedLocks.end() - kMaxRemovedLocks);
}

std::string resultText(const std::string& message) {
  if (message.size() <= kMaxResultText) return message;
  size_t cut = kMaxResultText;
  // Back up to the start of a character so the text stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return message.substr(0, cut);
}

}  // namespace velmora::agent
