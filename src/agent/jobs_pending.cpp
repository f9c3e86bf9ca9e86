// Job kinds whose handlers are not part of this version yet. Each fails
// plainly, so a job is never reported as done when nothing was done. The
// files that bring a kind replace its function here.
#include <tuple>

#include "agent/agent.h"
#include "base/format.h"

namespace velmora::agent {

namespace {

JobResult notHere(const char* what) { return JobResult{{}, errorf("esta versión del agente todavía no %s", what)}; }

}  // namespace

JobResult Agent::backupDatabase(const Context&, const api::Job&, const Logger&) {
  return notHere("hace backups de bases de datos");
}

JobResult Agent::restore(const Context&, const api::Job&, const Logger&) { return notHere("hace restauraciones"); }

JobResult Agent::maintenance(const Context&, const api::Job&, const Logger&) {
  return notHere("hace mantenimiento de repositorios");
}

void Agent::testConnection(const Context& ctx, const api::Job& job) {
  const auto& conn = job.Connection;
  Logger log = Log.with({{"testId", job.TestID}, {"engine", conn.Engine}, {"host", conn.Host}, {"port", conn.Port}});
  log.info("prueba de conexión tomada", {{"user", conn.Username}, {"ssl", conn.SSL}});
  api::ConnectionTestResult res;
  res.Code = "unknown";
  res.Message = "esta versión del agente todavía no prueba conexiones con bases de datos";
  log.info("la prueba de conexión falló", {{"code", res.Code}, {"error", res.Message}});
  // retry logs a failure; the test is over either way.
  std::ignore = retry(ctx, log, "el resultado de la prueba de conexión",
                      [&](const Context& c) { return API->ReportConnectionTest(c, job.TestID, res); });
}

bool Agent::uninstall(const Context& ctx, const api::Job& job) {
  Logger log = Log.with({{"runId", job.RunID}, {"jobId", job.JobID}, {"purge", job.Purge}});
  log.info("job de desinstalación tomado");
  event(ctx, job.RunID, api::RunEvent{"uninstall"}, log);
  Error err("este agente no sabe desinstalarse solo");
  log.error("job fallido", {{"error", err}});
  api::RunResult res;
  res.Status = "failed";
  res.Errors = std::vector<std::string>{resultText(err.text())};
  std::ignore = report(ctx, job.RunID, res, log);  // a failure is logged by retry
  return false;
}

void Agent::browseLoop(const Context&) {}

}  // namespace velmora::agent
