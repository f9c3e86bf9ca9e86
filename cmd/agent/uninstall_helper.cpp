// The helper process of a self-removal (uninstall-helper): started detached
// by the agent from a copy of its binary, it waits for the agent's word and
// then stops and removes the service and the program's folders.
#include "cmd/agent/uninstall_helper.h"

#include <iostream>

#include "base/files.h"
#include "base/format.h"
#include "cmd/agent/commands.h"
#include "cmd/agent/flags.h"
#include "cmd/agent/removal.h"
#include "uninstall/uninstall.h"

namespace velmora::cmd {

namespace {

// A process id as -pid gives it: decimal digits, above zero.
bool validPid(const std::string& text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return std::stol(text) > 0;
}

// The log in the temporary folder, or a private one there; standard error
// (the journal, under systemd) when neither can be had.
Logger helperLog() {
  std::string path;
  std::shared_ptr<LogSink> sink = uninstall::OpenHelperLog(systemTempDir(), path);
  if (!sink) return Logger(uninstall::StderrLog());
  if (path != systemTempDir() + "/" + uninstall::kHelperLog)
    std::cerr << "agent: el registro de la desinstalación va a " << path << "\n";
  return Logger(sink);
}

}  // namespace

int uninstallHelper(const std::vector<std::string>& args) {
  std::string dir, pid;
  bool purge = false;
  FlagSet flags(std::cerr);
  flags.stringVar(&dir, "dir", "", "carpeta donde espera la señal del agente");
  flags.boolVar(&purge, "purge", false, "borra también el registro y la configuración");
  flags.stringVar(&pid, "pid", "", "proceso del agente, para frenarlo si no corre como servicio");
  if (flags.parse(args)) return 2;
  if (dir.empty()) {
    std::cerr << "agent: uninstall-helper necesita -dir\n";
    return 2;
  }
  // -pid is checked and otherwise unused: the agent is stopped through its service.
  if (!pid.empty() && !validPid(pid)) {
    std::cerr << format("agent: uninstall-helper: -pid %q no es un número de proceso\n", pid);
    return 2;
  }

  return removeAgent(dir, purge);
}

int removeAgent(const std::string& dir, bool purge) {
  uninstall::Helper h;
  h.Dir = dir;
  h.Purge = purge;
  h.Folders = removalPlan();
  h.Sys = serviceManager(purge);
  h.Log = helperLog().with({{"helper", "uninstall-helper"}});
  h.RemoveDir = uninstall::deleteLater;
  Error err = h.Run(Context::background());
  if (err && !err.same(uninstall::errNotReported)) {
    h.Log.error("la desinstalación falló", {{"error", err}});
    return 1;
  }
  return 0;
}

}  // namespace velmora::cmd
