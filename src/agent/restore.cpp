// The restore job: validation, credentials, repository hold, restricted
// folders, free space, the target folder, restic restore with progress, and
// the result.
#include <filesystem>

#include "agent/agent.h"
#include "agent/progress.h"
#include "agent/restoretargets.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "credentials/credentials.h"
#include "diskspace/diskspace.h"
#include "restrict/restrict.h"

namespace velmora::agent {

namespace {

Error validate(const api::Job& job) {
  if (job.Repository.empty() || job.ResticSnapshotID.empty() || !job.Target)
    return Error("la api no indicó qué snapshot restaurar ni dónde");
  const api::RestoreTarget& t = *job.Target;
  if (t.Mode == "original") return {};
  if (t.Mode != "directory") return errorf("el agente no sabe restaurar con destino %q", t.Mode);
  if (!restrict ::systemRules().parts(t.Path))
    return errorf("la carpeta destino %q no es una ruta absoluta de este servidor", t.Path);
  return {};
}

Error repositoryGone(const api::Job& job) {
  return errorf("el repositorio %s del snapshot ya no existe en el bucket", job.Repository);
}

// The organisation's folders, then the agent's state folder but for its
// "restore" subfolder. A relative state folder is protected by where it is.
std::vector<restrict ::Folder> restrictedFolders(const Agent& a, const api::Job& job) {
  std::vector<restrict ::Folder> out;
  for (const auto& p : job.RestrictedPaths) out.push_back({p, {}});
  if (!a.StateDir.empty()) {
    std::error_code ec;
    std::string state = std::filesystem::absolute(a.StateDir, ec).string();
    if (ec) state = a.StateDir;
    out.push_back({state, {joinPath(state, "restore")}});
  }
  return out;
}

restrict ::checker checker() { return restrict ::checker(restrict ::systemRules(), restrict ::resolve); }

// A refusal for a restricted folder is logged before it ends the job.
Error logRefusal(Error err, const Logger& log) {
  if (As<restrict ::Conflict>(err))
    log.warn("restauración rechazada: escribiría en una carpeta restringida", {{"error", err}});
  return err;
}

Error checkPaths(const std::vector<std::string>& paths, const std::vector<restrict ::Folder>& folders,
                 const Logger& log) {
  return logRefusal(checker().check(paths, folders), log);
}

// What the restore writes to, checked before anything is written. Include
// paths are restic patterns: what one can reach is everything below its part
// before the first character restic may match with others.
Result<std::vector<std::string>> restorePaths(Agent& a, const Context& ctx, const api::Job& job,
                                              const restic::Repository& repo) {
  if (job.Target->Mode == "directory") return std::vector<std::string>{job.Target->Path};
  if (!job.Include.empty()) return job.Include;
  auto own = a.Restic->SnapshotPaths(ctx, repo, job.ResticSnapshotID);
  if (!own)
    return fail(
        errorf("no se pudieron leer las rutas del snapshot para verificar las carpetas restringidas: %w", own.error()));
  return own;
}

Error checkRestricted(const api::Job& job, const std::vector<std::string>& paths,
                      const std::vector<restrict ::Folder>& folders, const Logger& log) {
  if (folders.empty()) return {};
  std::vector<std::string> reached;
  bool patterns = job.Target->Mode != "directory" && !job.Include.empty();
  for (const auto& p : paths) reached.push_back(patterns ? restrict ::systemRules().reach(p) : p);
  return checkPaths(reached, folders, log);
}

// A restricted folder that is no path here protects nothing: the job says so.
void warnForeignFolders(const api::Job& job, const Logger& log) {
  for (const auto& p : job.RestrictedPaths)
    if (!restrict ::systemRules().parts(p))
      log.warn("carpeta restringida ignorada: no es una ruta absoluta de este servidor", {{"folder", p}});
}

// Only a check that ran and found a short volume stops the restore.
Error checkSpace(const Agent& a, const api::Job& job, const Logger& log) {
  if (job.RequiredSpace.empty()) return {};
  std::vector<diskspace::Need> needs;
  for (const auto& n : job.RequiredSpace) needs.push_back({n.Path, n.Bytes});
  auto usage = a.disk()->Check(needs);
  if (!usage) {
    log.warn("no se pudo verificar el espacio libre: se restaura igual", {{"error", usage.error()}});
    return {};
  }
  std::vector<std::string> shortages;
  for (const auto& u : *usage) {
    log.info("espacio libre del volumen de destino",
             {{"volume", u.Path}, {"required", u.RequiredBytes}, {"free", u.FreeBytes}, {"total", u.TotalBytes}});
    if (u.Insufficient())
      shortages.push_back(format("Espacio insuficiente en %s: hacen falta %s, hay %s libres", u.Path,
                                 diskspace::Format(static_cast<uint64_t>(u.RequiredBytes)),
                                 diskspace::Format(u.FreeBytes)));
  }
  if (shortages.empty()) return {};
  if (!job.AcceptInsufficientSpace) {
    std::string text;
    for (const auto& s : shortages) text += (text.empty() ? "" : "; ") + s;
    return Error(text);
  }
  log.warn("no alcanza el espacio libre, pero quien pidió la restauración aceptó el riesgo",
           {{"volumes", Json(shortages)}});
  return {};
}

// The target folder, made when missing (nothing that exists is changed; a
// new one is the agent's alone from the start), held and checked where it
// is now.
Result<restorePlan> directoryPlan(const api::Job& job, const std::vector<restrict ::Folder>& folders,
                                  const Logger& log) {
  // Where the folder is going to be is checked before it is made, so that
  // nothing is made in a restricted folder either.
  Error refused;
  auto held = restrict ::Held::make(job.Target->Path, [&](const std::string& place) {
    return refused = checkPlace(job.Target->Path, place, folders, log);
  });
  if (!held) return fail(refused ? refused : errorf("no se pudo crear la carpeta destino: %w", held.error()));
  if (Error e = checkHeld(job.Target->Path, *held, "", folders, log)) return fail(e);
  restorePlan plan;
  plan.runs.push_back({api::RestoreTarget{"directory", held->path(), job.Target->Overwrite}, "", job.Include});
  plan.hold(std::move(*held), job.Target->Path);
  return plan;
}

// The plan's runs one after the other; the first failure ends it.
Result<restic::RestoreResult> runPlan(Agent& a, const Context& ctx, const api::Job& job, const restic::Repository& repo,
                                      const restorePlan& plan, progress& prog) {
  restic::RestoreResult total;
  for (const auto& run : plan.runs) {
    restic::RestoreRequest req{
        repo,       job.ResticSnapshotID,   run.Include,
        run.Target, job.DownloadLimitKiBps, [&prog](const restic::Progress& p) { prog.update(p); }};
    req.Folder = run.Folder;
    auto done = a.Restic->Restore(ctx, req);
    if (!done) return fail(done.error());
    total.FilesRestored += done->FilesRestored;
    total.BytesRestored += done->BytesRestored;
    total.Partial = total.Partial || done->Partial;
    for (auto& w : done->Warnings) total.Warnings.push_back(plan.known(std::move(w)));
  }
  return total;
}

}  // namespace

void restorePlan::hold(restrict ::Held h, std::string known) {
  std::string name = h.path();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  names.emplace_back(std::move(name), std::move(known));
  held.push_back(std::move(h));
}

// A held name ends with its descriptor's number: /proc/1/fd/7 is no part
// of /proc/1/fd/70.
std::string restorePlan::known(std::string text) const {
  for (const auto& [name, known] : names)
    for (size_t at = text.find(name); at != std::string::npos;) {
      size_t end = at + name.size();
      if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        at = text.find(name, end);
        continue;
      }
      text.replace(at, name.size(), known);
      at = text.find(name, at + known.size());
    }
  return text;
}

Error checkPlace(const std::string& written, const std::string& place, const std::vector<restrict ::Folder>& folders,
                 const Logger& log) {
  if (folders.empty()) return {};
  return logRefusal(checker().checkAt(written, place, folders), log);
}

Error checkHeld(const std::string& written, const restrict ::Held& held, const std::string& below,
                const std::vector<restrict ::Folder>& folders, const Logger& log) {
  if (folders.empty()) return {};
  auto where = held.where();
  if (!where) return errorf("no se pudo averiguar dónde está %s: %w", written, where.error());
  return checkPlace(written, below.empty() ? *where : joinPath(*where, below), folders, log);
}

JobResult restore(Agent& a, const Context& ctx, const api::Job& job, const Logger& log) {
  JobResult out = succeeded();
  api::RunResult& res = out.Result;
  if ((out.Err = validate(job))) return out;

  auto server = a.startCredentials(ctx, job.RunID, log);
  if (!server) {
    out.Err = server.error();
    return out;
  }
  const credentials::Server& creds = **server;
  restic::Repository repo = repository(creds, job.Repository);
  repositoryHold hold = a.holdRepository(ctx, job.Repository, repo, log);

  auto folders = restrictedFolders(a, job);
  warnForeignFolders(job, log);
  auto paths = restorePaths(a, ctx, job, repo);
  if (!paths) {
    out.Err = paths.error();
    return out;
  }
  if ((out.Err = checkRestricted(job, *paths, folders, log))) return out;
  a.event(ctx, job.RunID, api::RunEvent{"restore"}, log);
  if ((out.Err = checkSpace(a, job, log))) return out;
  auto plan = job.Target->Mode == "directory" ? directoryPlan(job, folders, log)
                                              : originalPlan(*job.Target, *paths, !job.Include.empty(), folders, log);
  if (!plan) {
    out.Err = plan.error();
    return out;
  }

  progress prog([&a] { return a.clock(); });
  progressReporter reporter = a.reportProgress(ctx, job.RunID, "restore", prog, nullptr, log);
  auto done = runPlan(a, ctx, job, repo, *plan, prog);
  reporter.stop();
  if (!done && Is(done.error(), restic::errNoRepository)) {
    out.Err = repositoryGone(job);
    return out;
  }
  if (!done) {
    prog.processed(res);
    out.Err = withCredentialsError(creds, done.error());
    return out;
  }
  res.FilesProcessed = done->FilesRestored;
  res.BytesProcessed = done->BytesRestored;
  if (done->Partial) {
    res.Status = "partial";
    for (const auto& w : done->Warnings) res.Errors->push_back(resultText(w));
    if (done->Warnings.empty()) res.Errors->push_back("restic no pudo restaurar algunos archivos");
  }
  return out;
}

}  // namespace velmora::agent
