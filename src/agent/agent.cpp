#include "agent/agent.h"

#include <thread>

#include "base/format.h"

namespace velmora::agent {

namespace {
constexpr size_t kMaxResultText = 2000;
}  // namespace

bool Settings::sleep(const Context& ctx, Duration d) const {
  if (sleeper) return sleeper(ctx, d);
  // Unqualified, this call would find the member itself and recurse.
  return velmora::sleep(ctx, d);
}

Time Settings::clock() const { return now ? now() : systemNow(); }

Duration Settings::unauthorizedGrace() const {
  return UnauthorizedGrace != Duration::zero() ? UnauthorizedGrace : std::chrono::minutes(10);
}

Duration Settings::revokedInterval() const {
  return RevokedInterval != Duration::zero() ? RevokedInterval : std::chrono::minutes(15);
}

Duration Settings::volumesTimeout() const {
  return VolumesTimeout != Duration::zero() ? VolumesTimeout : std::chrono::seconds(5);
}

Duration Settings::uninstallWait() const {
  return UninstallWait != Duration::zero() ? UninstallWait : std::chrono::minutes(2);
}

std::shared_ptr<const diskspace::DiskSpace> Settings::disk() const {
  return Disk ? Disk : std::make_shared<diskspace::systemDisk>();
}

Agent::Agent() : builtInKinds_(jobKinds()) {}

Agent::~Agent() = default;

Error Agent::Run(const Context& ctx) {
  auto [runCtx, runCancel] = withCancel(ctx);
  auto [loopsCtx, loopsCancel] = withCancel(runCtx);
  stopLoops_ = loopsCancel;
  Signal ready;

  std::thread heartbeatTask([&, ready] { heartbeatLoop(loopsCtx, ready); });
  std::thread pollTask([&, ready, runCancel = runCancel] {
    if (!ready.wait(loopsCtx)) return;
    recoverLocks(loopsCtx);
    pollLoop(loopsCtx, runCancel);
  });
  std::thread browseTask([&, ready] {
    if (Browser && ready.wait(loopsCtx)) browseLoop(loopsCtx);
  });
  heartbeatTask.join();
  pollTask.join();
  browseTask.join();
  loopsCancel();
  // A measurement stuck in the system has had its time; it may not hold up the stop.
  volumes_.finish(volumesTimeout());

  if (uninstalled_) {
    Log.info("el agente se está desinstalando: espera a que se detenga el servicio");
    // The helper stops the service within seconds of the word; one that died
    // or hangs must not leave an agent that never speaks again.
    if (!sleep(runCtx, uninstallWait())) return {};
    return Error(format("la desinstalación no siguió: el servicio no se detuvo en %v; el agente vuelve a arrancar",
                        uninstallWait()));
  }
  Error cause = runCtx.done() ? runCtx.cause() : Error();
  runCancel();
  if (Is(cause, ErrRestart)) return cause;
  return {};
}

std::string resultText(const std::string& message) {
  if (message.size() <= kMaxResultText) return message;
  // With a three-byte character at bytes 1998 to 2000, cut steps back from 2000 to 1998 and the
  // whole character is dropped.
  size_t cut = kMaxResultText;
  // Back up to the start of a character so the text stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return message.substr(0, cut);
}

}  // namespace velmora::agent
