// The database backup job: the engine's dump program found on the machine,
// the server's databases, one snapshot per database (restic runs the dump
// and stores its output as "/<name>.sql"), retention, and the result.
#include <tuple>

#include "agent/agent.h"
#include "agent/frame.h"
#include "agent/progress.h"
#include "agent/uploadlimiter.h"
#include "base/format.h"
#include "credentials/credentials.h"
#include "dbdump/dbdump.h"

namespace velmora::agent {

namespace {

constexpr size_t kMaxDatabases = 500;
// Leaves room for one closing line that counts the rest: 60 failures give 47 lines and "y 13 bases
// más", 48 entries in all, while exactly 47 failures give no closing line.
constexpr size_t kMaxFailureEntries = 47;

// The databases a run covers. A single MySQL or MariaDB database needs no
// connection; PostgreSQL is always asked for its version.
Result<std::vector<std::string>> databasesOf(const Agent& a, const Context& ctx, const api::Policy& policy,
                                             const dbtools::DumpTool& tool) {
  const api::DatabaseSelection& sel = *policy.Databases;
  const api::Connection& c = policy.Connection;
  const bool all = sel.Mode == "all";
  if (!all && c.Engine != "postgres") return std::vector<std::string>{sel.Name};
  auto server = a.databases().Inspect(ctx, c, all ? "" : sel.Name);
  if (!server)
    return fail(errorf("no se pudo conectar a la base de datos en %s:%d: %w", c.Host, c.Port, server.error()));
  if (c.Engine == "postgres")
    if (Error e = dbdump::CheckPostgresVersion(tool, server->Major, server->Version)) return fail(e);
  if (!all) return std::vector<std::string>{sel.Name};
  if (server->count() > kMaxDatabases)
    return fail(errorf("el servidor tiene %d bases: una policy respalda hasta %d", server->count(), kMaxDatabases));
  return server->Databases;
}

// Prepare turns the connection into a command and an environment, keeping its files in the
// workspace that the whole run shares, and restic gets both. The workspace has to stay open until
// this returns, as the dump program reads its credentials from there.
Result<restic::BackupResult> dumpDatabase(const Agent& a, const Context& ctx, const api::Job& job,
                                          const restic::Repository& repo, dbdump::Workspace& ws,
                                          const dbtools::DumpTool& tool, const std::string& name,
                                          restic::ProgressFunc onProgress) {
  auto prepared = dbdump::Prepare(ws, tool, job.Policy.Connection, name);
  if (!prepared) return fail(prepared.error());
  restic::CommandBackupRequest req;
  req.Options = restic::BackupOptions{job.PolicyID, false, job.UploadLimitKiBps, job.Compression};
  req.Repository = repo;
  req.Hostname = a.Heartbeat.Hostname;
  req.Database = name;
  req.Filename = name + ".sql";
  req.Command = std::move(prepared->Command);
  req.Env = std::move(prepared->Env);
  req.OnProgress = std::move(onProgress);
  return a.Restic->BackupCommand(ctx, req);
}

// Removes the workspace on every way out of the job, last of the clean-ups.
class workspaceRemoval {
 public:
  workspaceRemoval(dbdump::Workspace& ws, const Logger& log) : ws_(ws), log_(log) {}
  // A destructor cannot return the failure, so it is logged and the job's result stays as it was.
  ~workspaceRemoval() {
    if (Error e = ws_.Close())
      log_.warn("no se pudo borrar la carpeta temporal de las credenciales de la base", {{"error", e}});
  }
  // A copy would close the same workspace twice.
  workspaceRemoval(const workspaceRemoval&) = delete;
  workspaceRemoval& operator=(const workspaceRemoval&) = delete;

 private:
  dbdump::Workspace& ws_;
  // A reference, so the logger has to be declared before this object.
  const Logger& log_;
};

}  // namespace

JobResult backupDatabase(Agent& a, const Context& ctx, const api::Job& job, const Logger& jobLog) {
  JobResult out;
  api::RunResult& res = out.Result;
  res.Status = "succeeded";
  res.Errors = std::vector<std::string>{};
  const api::Connection& conn = job.Policy.Connection;

  if (!job.Policy.Databases) {
    out.Err = Error("la api no indicó qué bases respaldar");
    return out;
  }
  if (!a.Tools) {
    out.Err = dbdump::MissingTool(conn.Engine);
    return out;
  }
  std::ignore = a.Tools->Refresh(ctx);  // Find reads what it stored
  auto tool = a.Tools->Find(conn.Engine);
  if (!tool) {
    out.Err = dbdump::MissingTool(conn.Engine, a.Tools->Folder());
    return out;
  }
  const Logger log = jobLog.with({{"tool", tool->Path}, {"toolVersion", tool->Version}});

  auto names = databasesOf(a, ctx, job.Policy, *tool);
  if (!names) {
    out.Err = names.error();
    return out;
  }
  if (names->empty()) {
    res.BytesProcessed = res.FilesProcessed = res.BytesAdded = 0;
    res.Errors->push_back("el servidor de base de datos no tiene ninguna base para respaldar");
    return out;
  }

  auto ws = dbdump::Workspace::New(a.TempDir);
  if (!ws) {
    out.Err = ws.error();
    return out;
  }
  workspaceRemoval removal(*ws, log);

  auto frame = openRepository(a, ctx, job, "backup", log);
  if (!frame) {
    out.Err = frame.error();
    return out;
  }
  const repositoryFrame& f = **frame;

  progress prog([&a] { return a.clock(); }, true);
  progressReporter reporter = a.reportProgress(ctx, job.RunID, "backup", prog, f.limiter.get(), log);
  api::Job limited = job;
  limited.UploadLimitKiBps = f.limiter->flagKiBps();

  int64_t saved = 0, bytes = 0, added = 0;
  // What the progress shows before the next dump: the saved dumps, and what
  // failed dumps read, so the figures never fall back.
  restic::Progress base;
  std::vector<std::string> failures;
  std::vector<Error> causes;
  for (const auto& name : *names) {
    auto done =
        dumpDatabase(a, ctx, limited, f.repo, *ws, *tool, name, [&prog](const restic::Progress& p) { prog.update(p); });
    if (!done && ctx.done()) {
      reporter.stop();
      prog.processed(res);
      out.Err = withCredentialsError(*f.creds, done.error());
      return out;
    }
    if (!done) {
      Error err = withCredentialsError(*f.creds, done.error());
      log.error("no se pudo respaldar la base", {{"database", name}, {"error", err}});
      failures.push_back(resultText(name + ": " + err.text()));
      causes.push_back(err);
      base.BytesDone = std::max(base.BytesDone, prog.latest().BytesDone);
      prog.advance(base);
      continue;
    }
    log.info("base respaldada", {{"database", name},
                                 {"snapshotId", done->SnapshotID},
                                 {"bytes", done->BytesProcessed},
                                 {"added", done->BytesAdded}});
    saved++;
    bytes += done->BytesProcessed;
    added += done->BytesAdded;
    base.BytesDone += done->BytesProcessed;
    base.FilesDone = saved;
    prog.advance(base);
    res.Snapshots.push_back(api::Snapshot{done->SnapshotID, f.key, std::vector<std::string>{"/" + name + ".sql"},
                                          done->BytesProcessed, 1, name});
  }
  reporter.stop();

  if (saved == 0) {
    std::string text;
    for (const auto& line : failures) text += (text.empty() ? "" : "\n") + line;
    out.Err = Error::wrap(text, causes);
    return out;
  }
  res.FilesProcessed = saved;
  res.BytesProcessed = bytes;
  res.BytesAdded = added;
  if (!failures.empty()) {
    res.Status = "partial";
    size_t kept = std::min(failures.size(), kMaxFailureEntries);
    res.Errors->insert(res.Errors->end(), failures.begin(), failures.begin() + static_cast<std::ptrdiff_t>(kept));
    if (failures.size() > kMaxFailureEntries)
      res.Errors->push_back(format("y %d bases más no se pudieron respaldar", failures.size() - kMaxFailureEntries));
  }
  if (job.Policy.Retention) applyRetention(a, ctx, job, f.repo, *f.creds, *f.limiter, res, log);
  return out;
}

}  // namespace velmora::agent
