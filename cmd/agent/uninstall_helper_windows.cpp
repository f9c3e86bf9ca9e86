/*
 * Runs the removal of the agent on Windows through uninstall::Helper and turns its result into an
 * exit code. removeAgent fills the helper with the folders, the service control manager and a log
 * from helperLog, and runs it under a background context that nothing cancels.
 */
#include <iostream>

#include "base/env.h"
#include "base/files.h"
#include "cmd/agent/uninstall_helper.h"
#include "uninstall/scm.h"
#include "uninstall/uninstall.h"

namespace velmora::cmd {

namespace {

// The log in the temporary folder, or a private one there; standard error
// when neither can be had.
Logger helperLog() {
  std::string path;
  std::shared_ptr<LogSink> sink = uninstall::OpenHelperLog(systemTempDir(), path);
  if (!sink) return Logger(uninstall::StderrLog());
  if (path != systemTempDir() + "/" + uninstall::kHelperLog)
    std::cerr << "agent: el registro de la desinstalación va a " << path << "\n";
  return Logger(sink);
}

}  // namespace

int removeAgent(const std::string& dir, bool purge) {
  uninstall::Helper h;
  h.Dir = dir;
  h.Purge = purge;
  h.Folders = uninstall::DefaultPlan(processEnv);
  h.Sys = std::make_shared<uninstall::SCM>();
  h.Log = helperLog().with({{"helper", "uninstall-helper"}});
  h.RemoveDir = uninstall::deleteLater;
  Error err = h.Run(Context::background());
  // errNotReported is not logged here and still ends with code 0.
  if (err && !err.same(uninstall::errNotReported)) {
    h.Log.error("la desinstalación falló", {{"error", err}});
    return 1;
  }
  return 0;
}

}  // namespace velmora::cmd
