// The agent's side of a self-update job: the updater does the work; the
// job only relays its steps as events.
#include "agent/agent.h"

namespace velmora::agent {

JobResult update(Agent& a, const Context& ctx, const api::Job& job, const Logger& log) {
  JobResult out;
  if (!a.Updater) {
    out.Err = Error("este agente no sabe actualizarse solo");
    return out;
  }
  auto [restart, err] = a.Updater->Apply(ctx, UpdateTarget{job.RunID, job.JobID, job.Version},
                                         [&](const std::string& step) { a.event(ctx, job.RunID, {step}, log); });
  out.Err = err;
  out.Restart = restart;
  if (!err && !restart) {
    out.Result.Status = "succeeded";
    out.Result.Errors = std::vector<std::string>{"el agente ya estaba en esa versión"};
  }
  return out;
}

}  // namespace velmora::agent
