// Self-removal from the web site: a helper, prepared and started first,
// waits for the agent's word. The agent reports the job, then tells the
// helper to go on, which stops the service and removes the program; when
// the report cannot be delivered the helper is told to give up, so the
// agent never vanishes without the API knowing.
#include "agent/agent.h"

namespace velmora::agent {

JobResult uninstall(Agent& a, const Context& ctx, const api::Job& job, const Logger& log) {
  a.event(ctx, job.RunID, api::RunEvent{"uninstall"}, log);
  auto signal = a.Uninstaller
                    ? a.Uninstaller->Prepare(job.Purge)
                    : Result<std::unique_ptr<UninstallSignal>>(fail(Error("este agente no sabe desinstalarse solo")));
  if (!signal) {
    log.error("job fallido", {{"error", signal.error()}});
    api::RunResult res;
    res.Status = "failed";
    res.Errors = std::vector<std::string>{resultText(signal.error().text())};
    (void)a.report(ctx, job.RunID, res, log);  // a failure is logged by retry
    return {};
  }
  a.event(ctx, job.RunID, api::RunEvent{"report"}, log);
  a.markUninstalled();
  if (Error err = a.report(ctx, job.RunID, succeeded().Result, log)) {
    a.markUninstalled(false);
    if (Error e = (*signal)->Abort()) log.warn("no se pudo cancelar el proceso de la desinstalación", {{"error", e}});
    log.error("la desinstalación no sigue: no se pudo reportar a la api", {{"error", err}});
    return {};
  }
  if (Error e = (*signal)->Proceed()) {
    // The helper never hears the word and gives up by itself: the agent stays.
    a.markUninstalled(false);
    log.error("no se pudo seguir con la desinstalación", {{"error", e}});
    if (Error ae = (*signal)->Abort()) log.warn("no se pudo cancelar el proceso de la desinstalación", {{"error", ae}});
    return {};
  }
  log.info("desinstalación reportada: el agente se quita del equipo");
  JobResult out;
  out.Stop = true;
  return out;
}

}  // namespace velmora::agent
