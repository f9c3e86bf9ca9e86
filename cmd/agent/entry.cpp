/*
 * Runs one agent command and turns its outcome into a process exit code. The version words and
 * uninstall-helper are answered before any configuration is parsed; everything else needs a valid
 * one. A run started as a service leaves before the console logger and signal handling are set up.
 */
#include "cmd/agent/entry.h"

#include "agent/errors.h"
#include "api/errors.h"
#include "base/format.h"
#include "base/signals.h"
#include "buildinfo.h"
#include "cmd/agent/flags.h"

namespace velmora::cmd {

std::string versionBanner() { return std::string("velmora-agent ") + buildinfo::kVersion + "\n"; }

// The order matters for a joined error: one holding both ErrRejected and ErrRestart gives 78, not
// 75.
int exitCode(const Error& err) {
  if (!err) return 0;
  if (Is(err, api::ErrRejected)) return 78;
  if (Is(err, agent::ErrRestart)) return 75;
  return 1;
}

void logExit(const Logger& log, const Error& err) {
  if (Is(err, agent::ErrRestart)) {
    log.info("el agente termina para volver a arrancar con el binario que quedó instalado");
    return;
  }
  log.error("el agente terminó con error", {{"error", err}});
}

int agentMain(const std::vector<std::string>& args, Io& io, const Commands& commands) {
  if (args.empty()) {
    io.err << kUsageHeader;
    return 2;
  }
  const std::string& command = args[0];
  if (command == "version" || command == "--version") {
    io.out << versionBanner();
    return 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "uninstall-helper") return commands.uninstallHelper(rest);

  // Parsed before the command word is checked, so an unknown command without an api URL reports
  // the missing URL.
  auto cfg = parseConfig(rest, io.getenv, io.err);
  if (!cfg) {
    // The usage was already printed while parsing.
    if (Is(cfg.error(), ErrHelp)) return 0;
    io.err << "agent: " << cfg.error().text() << "\n";
    return 2;
  }
  if (command == "run" && commands.startedByServiceManager()) return commands.runService(*cfg);

  Logger log(io.logSink);
  auto [root, cancel] = withCancel(Context::background());
  // Stays in scope until the command returns, so a stop signal can cancel root while it works.
  StopSignals signals(cancel);

  Error err;
  if (command == "register") {
    // Only success or failure matters here; the returned state is dropped.
    auto st = commands.registerAgent(root, *cfg, log);
    if (!st) err = st.error();
  } else if (command == "selfcheck") {
    err = commands.selfcheck(root, *cfg);
  } else if (command == "run") {
    err = commands.run(root, *cfg, log);
  } else {
    io.err << format("agent: comando desconocido %q\n\n%s", command, kUsageHeader);
    return 2;
  }
  if (err) logExit(log, err);
  return exitCode(err);
}

}  // namespace velmora::cmd
