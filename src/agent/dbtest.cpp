// Connection tests of database servers, answered on the poll task and
// reported on their own (they are not runs).
#include <tuple>

#include "agent/agent.h"

namespace velmora::agent {

JobResult testConnection(Agent& a, const Context& ctx, const api::Job& job, const Logger& log) {
  api::ConnectionTestResult res;
  res.Code = "unknown";
  res.Message = "esta versión del agente todavía no prueba conexiones con bases de datos";
  log.info("la prueba de conexión falló", {{"code", res.Code}, {"error", res.Message}});
  std::ignore = a.retry(ctx, log, "el resultado de la prueba de conexión", [&](const Context& c) {
    return a.API->ReportConnectionTest(c, job.TestID, res);
  });  // logged by retry
  return {};
}

}  // namespace velmora::agent
