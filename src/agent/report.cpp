// Events and results of runs. Results are retried and outlive the agent's
// stop by up to two minutes; events are sent once.
#include "agent/agent.h"
#include "base/format.h"

namespace velmora::agent {

namespace {
// Counts the first try too, so there are at most four pauses: 2, 4, 8 and 16 s with the default
// backoff, 30 s in all.
constexpr int kAttempts = 5;
constexpr auto kReportLimit = std::chrono::minutes(2);
}  // namespace

// A failed send is logged and dropped, and not even logged once ctx is done, since a stopped run
// makes such failures expected.
void Agent::event(const Context& ctx, const std::string& runId, const api::RunEvent& ev, const Logger& log) {
  auto resp = API->ReportEvent(ctx, runId, ev);
  if (!resp) {
    if (!ctx.done()) log.warn("no se pudo reportar el evento", {{"step", ev.Step}, {"error", resp.error()}});
    return;
  }
  // The answer to an event also carries cancel requests, so a run can learn of one whenever it
  // reports.
  if (resp->CancelRequested) cancelRun(runId);
}

Error Agent::report(const Context& ctx, const std::string& runId, const api::RunResult& res, const Logger& log) {
  return retry(ctx, log.with({{"status", res.Status}}), "el resultado",
               [&](const Context& c) { return API->ReportResult(c, runId, res); });
}

Error Agent::retry(const Context& ctx, const Logger& log, const std::string& what,
                   const std::function<Error(const Context&)>& op) {
  // Detached from ctx's cancellation so a result can still go out while the agent stops. The limit
  // covers all attempts and pauses together.
  auto [rctx, cancel] = withTimeout(withoutCancel(ctx), kReportLimit);
  Duration pause = ReportBackoff > Duration::zero() ? ReportBackoff : std::chrono::seconds(2);
  for (int attempt = 1;; ++attempt) {
    Error err = op(rctx);
    if (!err) return {};
    const auto* se = As<api::StatusError>(err);
    // A 4xx answer ends the loop at once; other errors, with or without a status, are retried.
    bool refused = se && se->Status >= 400 && se->Status <= 499;
    if (refused || attempt == kAttempts) {
      log.error("no se pudo reportar " + what, {{"error", err}});
      return err;
    }
    log.warn("reintentando reportar " + what, {{"error", err}, {"attempt", attempt}});
    // When the time limit cuts the pause short, the caller gets the last attempt's error, not the
    // timeout.
    if (!sleep(rctx, pause)) {
      log.error("no se pudo reportar " + what, {{"error", err}});
      return err;
    }
    pause *= 2;
  }
}

Error Agent::ReportFailure(const Context& ctx, const std::string& runId, const std::string& message) {
  api::RunResult res;
  res.Status = "failed";
  res.Errors = std::vector<std::string>{resultText(message)};
  return report(ctx, runId, res, Log.with({{"runId", runId}}));
}

}  // namespace velmora::agent
