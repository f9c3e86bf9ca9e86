// Job polling and dispatch: one job at a time, on the poll task.
#include <tuple>

#include "agent/agent.h"
#include "agent/uploadlimiter.h"
#include "base/format.h"

namespace velmora::agent {

namespace {

Json list(const std::vector<std::string>& v) { return Json(v); }
Json list(const api::List<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

template <typename T>
Json records(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(api::encode(x));
  return a;
}

std::string downloadLimit(int kibps) { return kibps <= 0 ? "sin límite" : format("%d KiB/s", kibps); }

std::string compression(const api::Job& job) {
  return job.Compression.empty() ? "auto (la de restic)" : job.Compression;
}

bool isBackup(const api::Job& job) { return job.Kind == "backup" || job.Kind.empty(); }
bool isDatabase(const api::Job& job) { return job.Policy.Source == "database"; }

}  // namespace

void Agent::pollLoop(const Context& ctx, Canceler runCancel) {
  while (!ctx.done()) {
    auto claim = API->ClaimJob(ctx);
    if (claim) accepted();
    if (!claim && Is(claim.error(), api::ErrRejected)) {
      if (!revoked()) Log.warn("polling de jobs fallido", {{"error", claim.error()}});
      rejected();
      if (!waitAccepted(ctx)) return;
    } else if (!claim) {
      if (!ctx.done()) Log.warn("polling de jobs fallido", {{"error", claim.error()}});
    } else if (*claim) {
      const api::Job& job = **claim;
      if (job.Kind == "db-test") {
        testConnection(ctx, job);
      } else if (job.Kind == "uninstall") {
        if (uninstall(ctx, job)) {
          stopLoops();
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

void Agent::logTaken(const api::Job& job, const Logger& log) const {
  if (job.Kind == "update") {
    log.info("job de actualización tomado", {{"from", Heartbeat.Version}});
  } else if (isBackup(job) && isDatabase(job)) {
    const auto& c = job.Policy.Connection;
    std::string databases;
    if (job.Policy.Databases) databases = job.Policy.Databases->Mode == "all" ? "todas" : job.Policy.Databases->Name;
    log.info("job de base de datos tomado", {{"engine", c.Engine},
                                             {"host", c.Host},
                                             {"port", c.Port},
                                             {"user", c.Username},
                                             {"databases", databases},
                                             {"ssl", c.SSL},
                                             {"uploadLimit", uploadLimit(job)},
                                             {"compression", compression(job)}});
  } else if (isBackup(job)) {
    log.info("job tomado", {{"type", job.Policy.Type},
                            {"paths", list(job.Policy.Paths)},
                            {"uploadLimit", uploadLimit(job)},
                            {"compression", compression(job)}});
  } else if (job.Kind == "restore") {
    log.info("job de restauración tomado", {{"repository", job.Repository},
                                            {"include", list(job.Include)},
                                            {"target", job.Target ? api::encode(*job.Target) : Json(nullptr)},
                                            {"downloadLimit", downloadLimit(job.DownloadLimitKiBps)},
                                            {"requiredSpace", records(job.RequiredSpace)},
                                            {"acceptInsufficientSpace", job.AcceptInsufficientSpace}});
  } else if (job.Kind == "maintenance") {
    log.info("job de mantenimiento tomado",
             {{"uploadLimit", uploadLimit(job)},
              {"downloadLimit", downloadLimit(job.DownloadLimitKiBps)},
              {"deadline", job.Deadline ? Json(formatRFC3339(*job.Deadline)) : Json(nullptr)},
              {"readDataSubset", job.ReadDataSubset}});
  }
}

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
    log.info("job terminado sin cambios en el repositorio", {{"reason", errors}});
  } else {
    log.info("restauración terminada", {{"status", r.Status},
                                        {"files", r.FilesProcessed.value_or(0)},
                                        {"bytes", r.BytesProcessed.value_or(0)},
                                        {"errors", errors}});
  }
}

bool Agent::execute(const Context& ctx, const api::Job& job) {
  Logger log = Log.with({{"runId", job.RunID}, {"jobId", job.JobID}});
  Context jobCtx = ctx;
  std::function<void()> release = [] {};
  if (job.Kind != "update") std::tie(jobCtx, release) = cancellable(ctx, job.RunID);

  JobResult out;
  if (job.Kind == "update") {
    log = log.with({{"version", job.Version}});
    logTaken(job, log);
    auto [restart, err] = update(jobCtx, job, log);
    if (restart && !err) {
      event(ctx, job.RunID, api::RunEvent{"restart"}, log);
      log.info("agente actualizado: se reinicia con la versión nueva");
      return true;
    }
    out.Err = err;
    if (!err) {
      out.Result.Status = "succeeded";
      out.Result.Errors = std::vector<std::string>{"el agente ya estaba en esa versión"};
    }
  } else if (isBackup(job)) {
    log = log.with({{"policyId", job.PolicyID}});
    logTaken(job, log);
    out = isDatabase(job) ? backupDatabase(jobCtx, job, log) : backup(jobCtx, job, log);
  } else if (job.Kind == "restore") {
    log = log.with({{"snapshotId", job.ResticSnapshotID}});
    logTaken(job, log);
    out = restore(jobCtx, job, log);
  } else if (job.Kind == "maintenance") {
    log = log.with({{"operation", job.Operation.empty() ? std::string("combo") : job.Operation}});
    logTaken(job, log);
    out = maintenance(jobCtx, job, log);
  } else {
    out.Err = errorf("el agente no sabe ejecutar jobs de tipo %q", job.Kind);
  }

  api::RunResult result = out.Result;
  if (out.Err && cancelRequested(jobCtx)) {
    result = api::RunResult{};
    result.Status = "cancelled";
    result.BytesProcessed = out.Result.BytesProcessed;
    result.FilesProcessed = out.Result.FilesProcessed;
    result.Errors = std::vector<std::string>{};
    log.info("job cancelado a pedido de la api", {{"error", out.Err}});
  } else if (out.Err) {
    result = api::RunResult{};
    result.Status = "failed";
    result.Errors = std::vector<std::string>{resultText(out.Err.text())};
    log.error("job fallido", {{"error", out.Err}});
  } else {
    logDone(job, result, log);
  }
  if (!out.Err && job.Kind != "update") event(ctx, job.RunID, api::RunEvent{"report"}, log);
  std::ignore = report(ctx, job.RunID, result, log);  // a failure is logged by retry
  release();
  return false;
}

std::pair<Context, std::function<void()>> Agent::cancellable(const Context& ctx, const std::string& runId) {
  auto [jobCtx, cancel] = withCancel(ctx);
  {
    std::lock_guard l(mu);
    running = runningJob{runId, cancel};
  }
  auto release = [this, cancel = cancel] {
    std::lock_guard l(mu);
    running.reset();
    cancel();
  };
  return {jobCtx, release};
}

void Agent::cancelRun(const std::string& runId) {
  std::lock_guard l(mu);
  if (running && running->runId == runId) running->cancel(errCancelRequested);
}

bool Agent::cancelRequested(const Context& jobCtx) { return jobCtx.done() && Is(jobCtx.cause(), errCancelRequested); }

std::pair<bool, Error> Agent::update(const Context& ctx, const api::Job& job, const Logger& log) {
  if (!Updater) return {false, Error("este agente no sabe actualizarse solo")};
  return Updater->Apply(ctx, UpdateTarget{job.RunID, job.JobID, job.Version},
                        [&](const std::string& step) { event(ctx, job.RunID, api::RunEvent{step}, log); });
}

}  // namespace velmora::agent
