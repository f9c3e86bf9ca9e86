// Self-removal from the web site. This build cannot remove itself, so the
// job is answered with a failure and the agent keeps working.
#include "agent/agent.h"

namespace velmora::agent {

JobResult uninstall(Agent& a, const Context& ctx, const api::Job& job, const Logger& log) {
  a.event(ctx, job.RunID, api::RunEvent{"uninstall"}, log);
  Error err("este agente no sabe desinstalarse solo");
  log.error("job fallido", {{"error", err}});
  api::RunResult res;
  res.Status = "failed";
  res.Errors = std::vector<std::string>{resultText(err.text())};
  (void)a.report(ctx, job.RunID, res, log);
  return {};
}

}  // namespace velmora::agent
