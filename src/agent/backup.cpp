// The file backup job: selection, credentials, upload limit, repository
// hold, restic backup with progress, retention, and the result.
#include "agent/agent.h"
#include "agent/frame.h"
#include "agent/progress.h"
#include "agent/uploadlimiter.h"
#include "base/format.h"
#include "credentials/credentials.h"
#include "selection/selection.h"

namespace velmora::agent {

namespace {

// Ids beyond this are dropped from the result and only counted in an error text.
constexpr size_t kMaxForgotten = 10000;

// lstat would see a path only up to a NUL byte while the filters and restic's
// file list see all of it: such a path is refused, not guessed at.
Error checkPaths(const api::Policy& policy) {
  for (const auto& p : policy.Paths.value_or(std::vector<std::string>{}))
    if (p.find('\0') != std::string::npos) return errorf("la ruta %q de la policy contiene un byte nulo", p);
  return {};
}

restic::BackupOptions backupOptions(const api::Job& job, int uploadLimitKiBps) {
  return restic::BackupOptions{job.PolicyID, job.Policy.Type == "full", uploadLimitKiBps, job.Compression};
}

}  // namespace

// Runs once the snapshot exists, so a failed forget only logs and adds an error text; the status
// stays as backup() set it. res.Errors must already hold a list.
void applyRetention(Agent& a, const Context& ctx, const api::Job& job, const restic::Repository& repo,
                    const credentials::Server& creds, uploadLimiter& limiter, api::RunResult& res, const Logger& log) {
  a.event(ctx, job.RunID, limiter.enter("forget"), log);
  auto forgotten = a.Restic->Forget(ctx, restic::ForgetRequest{repo, job.PolicyID, *job.Policy.Retention});
  if (!forgotten) {
    Error err = withCredentialsError(creds, forgotten.error());
    log.warn("no se pudo aplicar la retención", {{"error", err}});
    res.Errors->push_back(resultText("no se pudo aplicar la retención: " + err.text()));
    return;
  }
  // The text is built before the resize because it needs the original size: 10005 ids give "5
  // snapshots más" and the first 10000 are kept.
  if (forgotten->size() > kMaxForgotten) {
    res.Errors->push_back(
        format("la retención eliminó %d snapshots más, que la api sigue mostrando", forgotten->size() - kMaxForgotten));
    forgotten->resize(kMaxForgotten);
  }
  res.ForgottenSnapshotIDs = std::move(*forgotten);
}

// Cheap checks come first: a refused path or an empty selection returns before openRepository(),
// so neither asks for credentials nor starts restic. An empty selection is a success with zero
// counts and an explanatory text, not an error.
JobResult backup(Agent& a, const Context& ctx, const api::Job& job, const Logger& log) {
  JobResult out = succeeded();
  api::RunResult& res = out.Result;
  auto& errors = *res.Errors;

  if (Error e = checkPaths(job.Policy)) {
    out.Err = e;
    return out;
  }
  auto sel = selection::Build(job.Policy, a.clock());
  if (sel.Skipped > 0) log.warn("entradas ilegibles al aplicar los filtros", {{"skipped", sel.Skipped}});
  if (sel.Empty()) {
    res.BytesProcessed = res.FilesProcessed = res.BytesAdded = 0;
    errors.push_back("ningún archivo coincide con los filtros de la policy");
    return out;
  }

  auto frame = openRepository(a, ctx, job, "backup", log);
  if (!frame) {
    out.Err = frame.error();
    return out;
  }
  // These references point into the frame, which therefore has to live until the function returns.
  const credentials::Server& creds = *(*frame)->creds;
  const auto& limiter = (*frame)->limiter;
  const std::string& key = (*frame)->key;
  const restic::Repository& repo = (*frame)->repo;

  progress prog([&a] { return a.clock(); });
  progressReporter reporter = a.reportProgress(ctx, job.RunID, "backup", prog, limiter.get(), log);
  restic::BackupRequest req;
  req.Options = backupOptions(job, limiter->flagKiBps());
  req.Repository = repo;
  req.Selection = std::move(sel);
  req.Hostname = a.Heartbeat.Hostname;
  req.OnProgress = [&prog](const restic::Progress& p) { prog.update(p); };
  auto done = a.Restic->Backup(ctx, req);
  // Stopped on both outcomes, before the counts are read and before retention announces its own
  // step.
  reporter.stop();
  if (!done) {
    // A failed run has no restic result, so the counts come from the last progress update.
    prog.processed(res);
    out.Err = withCredentialsError(creds, done.error());
    return out;
  }
  res.BytesProcessed = done->BytesProcessed;
  res.FilesProcessed = done->FilesProcessed;
  res.BytesAdded = done->BytesAdded;
  // The comparison is exact and must match the one in backupOptions(): "Full" runs as a non-full
  // backup and does report changes.
  if (job.Policy.Type != "full") res.Changes = done->Changes;
  res.Snapshot = api::Snapshot{
      done->SnapshotID,     key, job.Policy.Paths.value_or(std::vector<std::string>{}), done->BytesProcessed,
      done->FilesProcessed, ""};
  // A partial backup leaves Err empty and keeps its snapshot. It carries at least one text, a
  // generic one when restic gave no warnings.
  if (done->Partial) {
    res.Status = "partial";
    for (const auto& w : done->Warnings) errors.push_back(resultText(w));
    if (done->Warnings.empty()) errors.push_back("restic no pudo leer algunos archivos");
  }
  // Reached after partial backups too, but not after a failed one.
  if (job.Policy.Retention) applyRetention(a, ctx, job, repo, creds, *limiter, res, log);
  return out;
}

}  // namespace velmora::agent
