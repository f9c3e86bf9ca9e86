// The maintenance job on the agent's own repository, within the time window
// the organisation allows: retention, prune, checks, index repair, lock
// removal, measurement, snapshot listings and restore tests.
#include <thread>

#include "agent/agent.h"
#include "agent/restoretest.h"
#include "agent/uploadlimiter.h"
#include "base/format.h"
#include "credentials/credentials.h"

namespace velmora::agent {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxIDs = 10000;

// The job's context, ended with the cause errWindowClosed when the deadline
// passes on the agent's clock. The wait runs on a task of its own, which
// ends and is joined when the job releases the window.
class window {
 public:
  window(const Agent& a, const Context& parent, const std::optional<Time>& deadline) {
    std::tie(ctx_, close_) = withCancel(parent);
    if (!deadline) return;
    Duration left = std::chrono::duration_cast<Duration>(*deadline - a.clock());
    if (left <= Duration::zero()) {
      close_(errWindowClosed);
      return;
    }
    waiter_ = std::thread([&a, ctx = ctx_, close = close_, left] {
      if (a.sleep(ctx, left)) close(errWindowClosed);
    });
  }
  ~window() {
    close_();
    if (waiter_.joinable()) waiter_.join();
  }
  window(const window&) = delete;
  window& operator=(const window&) = delete;

  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  Canceler close_;
  std::thread waiter_;
};

// What an operation works with, prepared by the job.
struct prepared {
  Agent& a;
  const Context& ctx;
  const api::Job& job;
  const restic::Repository& repo;
  uploadLimiter& limiter;
  api::RunResult& res;
  const Logger& log;

  const restic::Restic& restic() const { return *a.Restic; }
  // An event with the step alone.
  void event(const std::string& step) const { a.event(ctx, job.RunID, api::RunEvent{step}, log); }
  // An event with the step and the upload limit that applies.
  void enter(const std::string& step) const { a.event(ctx, job.RunID, limiter.enter(step), log); }
};

Error prune(const prepared& m) {
  auto freed = m.restic().Prune(m.ctx, m.repo, m.limiter.flagKiBps());
  if (!freed) return freed.error();
  m.res.BytesFreed = *freed;
  return {};
}

Error check(const prepared& m, const restic::CheckOptions& opts) {
  m.event("check");
  return m.restic().Check(m.ctx, m.repo, opts);
}

// Prune, check and measure; a failed measurement is only noted.
Error combo(const prepared& m) {
  m.enter("prune");
  if (Error e = prune(m)) return e;
  m.enter("check");
  if (Error e = m.restic().Check(m.ctx, m.repo, {})) return e;
  auto size = m.restic().Stats(m.ctx, m.repo);
  if (!size) {
    m.log.warn("no se pudo medir el repositorio", {{"error", size.error()}});
    m.res.Errors->push_back(resultText("no se pudo medir lo que ocupa el repositorio: " + size.error().text()));
    return {};
  }
  m.res.RepositoryBytes = *size;
  return {};
}

// Each policy's retention in turn; the first failure ends it.
Error forget(const prepared& m) {
  m.event("forget");
  std::vector<std::string> all;
  for (const auto& p : m.job.Retention) {
    auto ids = m.restic().Forget(m.ctx, restic::ForgetRequest{m.repo, p.PolicyID, p.Retention});
    if (!ids) return ids.error();
    all.insert(all.end(), ids->begin(), ids->end());
  }
  if (all.size() > kMaxIDs) all.resize(kMaxIDs);
  m.res.ForgottenSnapshotIDs = std::move(all);
  return {};
}

Error snapshots(const prepared& m) {
  m.event("snapshots");
  auto ids = m.restic().Snapshots(m.ctx, m.repo);
  if (!ids) return ids.error();
  if (ids->size() > kMaxIDs) {
    m.res.Errors->push_back(format("el repositorio tiene %d snapshots más, que no se comparan",
                                   static_cast<int64_t>(ids->size() - kMaxIDs)));
    ids->resize(kMaxIDs);
  }
  m.res.RepositorySnapshotIDs = std::move(*ids);
  return {};
}

Error stats(const prepared& m) {
  m.event("stats");
  auto size = m.restic().Stats(m.ctx, m.repo);
  if (!size) return size.error();
  m.res.RepositoryBytes = *size;
  return {};
}

// The operation the job names; names are compared exactly.
Error operation(const prepared& m) {
  const std::string& op = m.job.Operation;
  const int download = m.job.DownloadLimitKiBps;
  if (op.empty()) return combo(m);
  if (op == "forget") return forget(m);
  if (op == "prune") {
    m.enter("prune");
    return prune(m);
  }
  if (op == "check") return check(m, {});
  if (op == "check-full") return check(m, {"", true, download});
  if (op == "check-read-data") {
    if (m.job.ReadDataSubset.empty()) return Error("la api no indicó qué parte de los datos leer");
    return check(m, {m.job.ReadDataSubset, false, download});
  }
  if (op == "repair-index") {
    m.event("repair");
    return m.restic().RepairIndex(m.ctx, m.repo);
  }
  if (op == "unlock") {
    m.event("unlock");
    auto removed = m.restic().Unlock(m.ctx, m.repo);
    return removed ? Error() : removed.error();
  }
  if (op == "stats") return stats(m);
  if (op == "snapshots") return snapshots(m);
  if (op == "restore-test") return restoreTest(m.a, m.ctx, m.job, m.repo, m.res, m.log);
  return errorf("el agente no sabe ejecutar la operación de mantenimiento %q", op);
}

// The job between its deadline and its result: credentials, upload limit,
// the repository held, the operation. Everything set up here is released,
// in reverse order, before it returns.
Error maintain(Agent& a, const Context& ctx, const api::Job& job, api::RunResult& res, const Logger& log) {
  auto server = a.startCredentials(ctx, job.RunID, log);
  if (!server) return server.error();
  const credentials::Server& creds = **server;
  auto limiter = a.limitUpload(ctx, job, creds.initial(), false, log);
  const std::string key = a.repositoryKey();
  restic::Repository repo = limiter->through(repository(creds, key));
  repositoryHold hold = a.holdRepository(ctx, key, repo, log);

  // No work starts once the window has closed or the API asked to stop.
  Error err = ctx.done() ? ctx.cause() : operation({a, ctx, job, repo, *limiter, res, log});
  if (!err) {
    if (job.Operation == "restore-test" && !res.Errors->empty()) res.Status = "failed";
    return {};
  }
  // A restore test names snapshots the API holds: without a repository they
  // cannot come back, which is a failure, not "nothing to maintain".
  if (Is(err, restic::errNoRepository) && job.Operation != "restore-test") {
    res.Errors->push_back("el servidor todavía no hizo ningún backup: no hay nada que mantener");
    return {};
  }
  return withCredentialsError(creds, err);
}

// A job cut by its window ends "cancelled" with what it had processed;
// any other failure stays as it is.
JobResult windowClosed(const Context& ctx, JobResult out, const Logger& log) {
  if (!out.Err || !Is(ctx.cause(), errWindowClosed)) return out;
  log.warn("mantenimiento cortado al cerrarse su ventana", {{"error", out.Err}});
  JobResult cut;
  cut.Result.Status = "cancelled";
  cut.Result.WindowClosed = true;
  cut.Result.Errors =
      std::vector<std::string>{"se cortó al cerrarse la ventana permitida: lo que faltó queda para la próxima"};
  cut.Result.BytesProcessed = out.Result.BytesProcessed;
  cut.Result.FilesProcessed = out.Result.FilesProcessed;
  return cut;
}

}  // namespace

JobResult maintenance(Agent& a, const Context& ctx, const api::Job& job, const Logger& log) {
  JobResult out;
  out.Result.Status = "succeeded";
  out.Result.Errors = std::vector<std::string>{};
  window w(a, ctx, job.Deadline);
  out.Err = maintain(a, w.context(), job, out.Result, log);
  return windowClosed(w.context(), std::move(out), log);
}

}  // namespace velmora::agent
