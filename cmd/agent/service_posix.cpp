// Service mode under systemd (velmora-agent.service, Type=notify): the log
// goes to the rotating file in the state folder, systemd hears when the
// agent is up, what it is doing and when it stops, and the watchdog is fed
// by the agent's heartbeat loop. SIGTERM is the stop request.
#include <atomic>

#include "agent/errors.h"
#include "base/crash.h"
#include "base/format.h"
#include "base/signals.h"
#include "cmd/agent/commands.h"
#include "cmd/agent/entry.h"
#include "cmd/agent/run.h"
#include "cmd/agent/service.h"
#include "logfile/logfile.h"
#include "servicemgr/servicemgr.h"

namespace velmora::cmd {

namespace {

void status(const servicemgr::Notifier& n, const Logger& log, const std::string& state) {
  if (Error e = n.notify(state)) log.warn("no se pudo avisar a systemd", {{"error", e}});
}

// Runs `run` under systemd with the logger; the exit code.
int serve(const config& cfg, const Logger& log, const servicemgr::Notifier& n) {
  auto [root, stop] = withCancel(Context::background());
  StopSignals signals(stop);
  std::atomic<bool> stopping{false};
  auto onStop = root.onCancel([&] {
    stopping = true;
    status(n, log, "STOPPING=1\nSTATUS=deteniendo el agente");
  });
  // Without systemd listening the start would only time out: fail at once.
  if (Error e = n.notify("READY=1\nSTATUS=agente en marcha")) {
    log.error("no se pudo correr como servicio", {{"error", e}});
    return 1;
  }
  // The watchdog hears of the agent's own progress, not of a thread of its
  // own: a loop that is stuck gets the agent restarted.
  RunHooks hooks;
  if (auto every = n.watchdogInterval()) {
    hooks.alive = [&n] { (void)n.notify("WATCHDOG=1"); };  // a lost one is answered by systemd itself
    hooks.aliveEvery = *every;
  }
  Error err = runWith(root, cfg, log, hooks);
  if (stopping) {
    if (err && !Is(err, ErrCanceled)) log.error("el agente terminó con error", {{"error", err}});
    return 0;
  }
  if (!err) return 0;
  logExit(log, err);
  status(n, log,
         "STATUS=" +
             servicemgr::statusLine(Is(err, agent::ErrRestart)
                                        ? "el agente termina para volver a arrancar con el binario que quedó instalado"
                                        : "el agente terminó con error: " + err.text()));
  return cmd::exitCode(err);
}

}  // namespace

int runService(const config& cfg) {
  auto file = openServiceLog(cfg);
  if (!file) return 1;
  std::shared_ptr<logfile::File> sink = *file;
  Logger log(sink);
  // Standard output is the journal here: a crash is logged in the file too.
  alsoLogFatalSignalsTo(sink->signalFd());
  int code = 1;
  if (auto n = servicemgr::Notifier::fromEnvironment(processEnv)) {
    code = serve(cfg, log, *n);
  } else {
    log.error("no se pudo correr como servicio", {{"error", n.error()}});
  }
  alsoLogFatalSignalsTo(-1);
  (void)sink->Close();
  return code;
}

}  // namespace velmora::cmd
