// Job polling and dispatch: one job at a time, on the poll task.
#include <tuple>

#include "agent/agent.h"
#include "base/format.h"
#include "base/json.h"

namespace velmora::agent {

namespace {

// Keeps an absent list apart from an empty one in the log: null for the first, [] for the second.
Json list(const api::List<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// What the result of a failed handler becomes. Snapshots the handler saved
// before it stopped stay in it: they are in the repository.
api::RunResult failureResult(const JobResult& out, bool cancelled) {
  api::RunResult result;
  result.Snapshots = out.Result.Snapshots;
  if (cancelled) {
    result.Status = "cancelled";
    result.BytesProcessed = out.Result.BytesProcessed;
    result.FilesProcessed = out.Result.FilesProcessed;
    result.Errors = std::vector<std::string>{};
  } else {
    result.Status = "failed";
    result.Errors = std::vector<std::string>{resultText(out.Err.text())};
  }
  return result;
}

}  // namespace

// A table set in Kinds replaces the built-in one as a whole; the two are not merged.
const std::vector<JobKind>& Agent::kinds() const { return Kinds.empty() ? builtInKinds_ : Kinds; }

// After a job the next claim follows without a pause. An answer without a job or a failed claim
// waits PollInterval first, and a rejected claim additionally waits until the credentials are
// accepted again.
void Agent::pollLoop(const Context& ctx, Canceler runCancel) {
  while (!ctx.done()) {
    auto claim = API->ClaimJob(ctx);
    // An answer without a job counts as accepted too.
    if (claim) auth_.accepted();
    if (!claim && Is(claim.error(), api::ErrRejected)) {
      // Asked before rejected() records this answer, so a rejection that changes the state is
      // still logged.
      if (!auth_.revoked()) Log.warn("polling de jobs fallido", {{"error", claim.error()}});
      auth_.rejected();
      if (!auth_.waitAccepted(ctx)) return;
    } else if (!claim) {
      // A claim cut short by the agent's own stop is no failure worth a line.
      if (!ctx.done()) Log.warn("polling de jobs fallido", {{"error", claim.error()}});
    } else if (*claim) {
      const api::Job& job = **claim;
      const JobKind* kind = findKind(kinds(), job);
      if (kind && kind->reporting == Reporting::ByHandler) {
        // These handlers send their own results; true means the agent has to stop, not restart.
        if (runByHandler(ctx, *kind, job)) {
          stopLoops_();
          return;
        }
      } else if (execute(ctx, job)) {
        runCancel(ErrRestart);
        return;
      }
      continue;  // the next claim follows at once
    }
    if (!sleep(ctx, PollInterval)) return;
  }
}

bool Agent::runByHandler(const Context& ctx, const JobKind& kind, const api::Job& job) {
  Logger log = Log.with(kind.bound(job));
  log.info(kind.taken, kind.takenAttrs(*this, job));
  return kind.handler(*this, ctx, job, log).Stop;
}

// The first branch that matches wins, so the order matters. BytesFreed is tested for presence: a
// prune that freed 0 bytes still logs "mantenimiento terminado".
void Agent::logDone(const api::Job& job, const api::RunResult& r, const Logger& log) const {
  Json errors = list(r.Errors);
  int64_t forgotten = static_cast<int64_t>(r.ForgottenSnapshotIDs.size());
  if (!r.Snapshots.empty()) {
    log.info("job terminado", {{"status", r.Status},
                               {"databases", static_cast<int64_t>(r.Snapshots.size())},
                               {"bytes", r.BytesProcessed.value_or(0)},
                               {"forgotten", forgotten},
                               {"errors", errors}});
  } else if (r.Snapshot) {
    log.info("job terminado", {{"snapshotId", r.Snapshot->ResticSnapshotID},
                               {"files", r.Snapshot->FileCount},
                               {"bytes", r.Snapshot->SizeBytes},
                               {"forgotten", forgotten},
                               {"errors", errors}});
  } else if (r.BytesFreed) {
    log.info("mantenimiento terminado", {{"bytesFreed", *r.BytesFreed}, {"errors", errors}});
  } else if (job.Kind != "restore") {
    // Here the notes in Errors explain why nothing changed.
    log.info("job terminado sin cambios en el repositorio", {{"reason", errors}});
  } else {
    log.info("restauración terminada", {{"status", r.Status},
                                         {"files", r.FilesProcessed.value_or(0)},
                                         {"bytes", r.BytesProcessed.value_or(0)},
                                         {"errors", errors}});
  }
}

// Returns true just when the agent must restart. Otherwise the job ends with a reported result,
// including jobs of unknown kind.
bool Agent::execute(const Context& ctx, const api::Job& job) {
  Logger log = Log.with({{"runId", job.RunID}, {"jobId", job.JobID}});
  const JobKind* kind = findKind(kinds(), job);
  const bool cancellableKind = !kind || kind->reporting == Reporting::Cancellable;
  Context jobCtx = ctx;
  std::function<void()> release = [] {};
  if (cancellableKind) std::tie(jobCtx, release) = cancellable(ctx, job.RunID);

  JobResult out;
  if (kind) {
    log = log.with(kind->bound(job));
    log.info(kind->taken, kind->takenAttrs(*this, job));
    out = kind->handler(*this, jobCtx, job, log);
  } else {
    out.Err = errorf("el agente no sabe ejecutar jobs de tipo %q", job.Kind);
  }
  // No result is reported on this path, only the event. A handler that asks for a restart but also
  // fails is treated as failed below.
  if (out.Restart && !out.Err) {
    event(ctx, job.RunID, api::RunEvent{"restart"}, log);
    log.info("agente actualizado: se reinicia con la versión nueva");
    return true;
  }

  api::RunResult result = out.Result;
  if (out.Err) {
    // Looked at only after an error: a job that finished its work before the cancellation took
    // hold keeps its own result.
    bool cancelled = cancellableKind && cancelRequested(jobCtx);
    result = failureResult(out, cancelled);
    if (cancelled) log.info("job cancelado a pedido de la api", {{"error", out.Err}});
    else log.error("job fallido", {{"error", out.Err}});
  } else {
    logDone(job, result, log);
    if (cancellableKind) event(ctx, job.RunID, api::RunEvent{"report"}, log);
  }
  // Uses ctx because jobCtx has already ended when the job was cancelled.
  std::ignore = report(ctx, job.RunID, result, log);  // a failure is logged by retry
  // Comes after the report, so runningJob() still names this run while its result is being sent.
  release();
  return false;
}

std::pair<Context, std::function<void()>> Agent::cancellable(const Context& ctx, const std::string& runId) {
  return running_.enter(ctx, runId);
}

void Agent::cancelRun(const std::string& runId) { running_.cancel(runId, errCancelRequested); }

// The cause is needed as well: the agent's stop and a plain release also end this context.
bool Agent::cancelRequested(const Context& jobCtx) { return jobCtx.done() && Is(jobCtx.cause(), errCancelRequested); }

std::optional<std::string> Agent::runningJob() const { return running_.current(); }

}  // namespace velmora::agent
