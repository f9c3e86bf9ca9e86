// Self-removal from the web site. This build cannot remove itself, so the
// job is answered with a failure and the agent keeps working.
#include <tuple>

#include "agent/agent.h"

namespace velmora::agent {

JobResult uninstall(Agent& a, const Context& ctx, const api::Job& job, const Logger& log) {
  a.event(ctx, job.RunID, api::RunEvent{"uninstall"}, log);
  Error err("este agente no sabe desinstalarse solo");
  log.error("job fallido", {{"error", err}});
  api::RunResult res;
  res.Status = "failed";
  res.Errors = std::vector<std::string>{resultText(err.text())};
  std::ignore = a.report(ctx, job.RunID, res, log);  // a failure is logged by retry
  return {};
}

}  // namespace velmora::agent
