// Service mode under systemd (velmora-agent.service, Type=notify): the log
// goes to the rotating file in the state folder, systemd hears when the
// agent is up, what it is doing and when it stops, and the watchdog is fed.
// SIGTERM is the stop request.
#include <atomic>
#include <thread>

#include "agent/errors.h"
#include "base/crash.h"
#include "base/format.h"
#include "base/signals.h"
#include "cmd/agent/commands.h"
#include "cmd/agent/entry.h"
#include "logfile/logfile.h"
#include "servicemgr/servicemgr.h"

namespace velmora::cmd {

namespace {

constexpr int64_t kLogLimit = 10 * 1024 * 1024;

// Feeds the watchdog until stopped, on a thread of its own.
class watchdogFeeder {
 public:
  watchdogFeeder(const servicemgr::Notifier& n) {
    auto interval = n.watchdogInterval();
    if (!interval) return;
    task_ = std::thread([&n, interval, ctx = ctx_] {
      do {
        (void)n.notify("WATCHDOG=1");  // a lost one is answered by systemd itself
      } while (sleep(ctx, *interval));
    });
  }
  ~watchdogFeeder() {
    stop_();
    if (task_.joinable()) task_.join();
  }

 private:
  std::pair<Context, Canceler> pair_ = withCancel(Context::background());
  Context ctx_ = pair_.first;
  Canceler stop_ = pair_.second;
  std::thread task_;
};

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
  watchdogFeeder feeder(n);

  // Without systemd listening the start would only time out: fail at once.
  if (Error e = n.notify("READY=1\nSTATUS=agente en marcha")) {
    log.error("no se pudo correr como servicio", {{"error", e}});
    return 1;
  }
  Error err = run(root, cfg, log);
  if (stopping) {
    if (err && !Is(err, ErrCanceled)) log.error("el agente terminó con error", {{"error", err}});
    return 0;
  }
  if (!err) return 0;
  logExit(log, err);
  status(n, log, "STATUS=" + servicemgr::statusLine("el agente terminó con error: " + err.text()));
  return exitCode(err);
}

}  // namespace

bool startedByServiceManager() { return servicemgr::startedByServiceManager(processEnv); }

int runService(const config& cfg) {
  auto file = logfile::Open(cfg.stateDir + "/logs/agent.log", kLogLimit);
  if (!file) return 1;
  std::shared_ptr<logfile::File> sink = std::move(*file);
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
