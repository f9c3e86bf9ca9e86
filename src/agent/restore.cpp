// The restore job: validation, credentials, repository hold, restricted
// folders, free space, the target folder, restic restore with progress, and
// the result.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "agent/agent.h"
#include "agent/progress.h"
#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "credentials/credentials.h"
#include "diskspace/diskspace.h"
#include "fsperm/fsperm.h"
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

Error checkPaths(const std::vector<std::string>& paths, const std::vector<restrict ::Folder>& folders,
                 const Logger& log) {
  Error err = restrict ::checker(restrict ::systemRules(), restrict ::resolve).check(paths, folders);
  if (As<restrict ::Conflict>(err))
    log.warn("restauración rechazada: escribiría en una carpeta restringida", {{"error", err}});
  return err;
}

// An include path is a restic pattern: "*", "?" and "[" match any name, so
// what it can reach is everything below the part written before the first
// of them, and that part is what gets checked.
std::string reach(const std::string& include) {
  size_t glob = include.find_first_of("*?[");
  if (glob == std::string::npos) return include;
  size_t sep = include.find_last_of(std::string("/") + restrict::systemRules().separator(), glob);
  return sep == std::string::npos ? include : include.substr(0, sep + 1);
}

Error checkRestricted(Agent& a, const Context& ctx, const api::Job& job, const restic::Repository& repo,
                      const Logger& log) {
  auto folders = restrictedFolders(a, job);
  if (folders.empty()) return {};
  std::vector<std::string> paths;
  if (job.Target->Mode == "directory") {
    paths = {job.Target->Path};
  } else if (!job.Include.empty()) {
    for (const auto& p : job.Include) paths.push_back(reach(p));
  } else {
    auto own = a.Restic->SnapshotPaths(ctx, repo, job.ResticSnapshotID);
    if (!own)
      return errorf("no se pudieron leer las rutas del snapshot para verificar las carpetas restringidas: %w",
                    own.error());
    paths = std::move(*own);
  }
  return checkPaths(paths, folders, log);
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

// A folder that exists keeps its permissions; a new one is the agent's
// user's alone from the start (its missing parents are ordinary folders).
Error prepareRestoreDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errorf("no se pudo crear la carpeta destino: %w", errorf("%s existe y no es una carpeta", dir));
  }
  std::string target(trimRight(dir, "/"));
  Error err = FileSystem::real().makeDirs(parentDir(target), 0755);
  if (!err && ::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) err = osError("mkdir", target, errno);
  if (!err) err = fsperm::RestrictDir(target);
  return err ? errorf("no se pudo crear la carpeta destino: %w", err) : Error();
}

}  // namespace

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

  if ((out.Err = checkRestricted(a, ctx, job, repo, log))) return out;
  a.event(ctx, job.RunID, api::RunEvent{"restore"}, log);
  if ((out.Err = checkSpace(a, job, log))) return out;
  if (job.Target->Mode == "directory") {
    if ((out.Err = prepareRestoreDir(job.Target->Path))) return out;
    // Again now that the folder exists: a link put in its way since the
    // first check would show only now.
    if ((out.Err = checkPaths({job.Target->Path}, restrictedFolders(a, job), log))) return out;
  }

  progress prog([&a] { return a.clock(); });
  progressReporter reporter = a.reportProgress(ctx, job.RunID, "restore", prog, nullptr, log);
  restic::RestoreRequest req{
      repo,        job.ResticSnapshotID,   job.Include,
      *job.Target, job.DownloadLimitKiBps, [&prog](const restic::Progress& p) { prog.update(p); }};
  auto done = a.Restic->Restore(ctx, req);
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
