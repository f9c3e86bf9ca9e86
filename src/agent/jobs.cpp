// The table of job kinds and the attributes each one logs.
#include "agent/jobs.h"

#include "agent/agent.h"
#include "agent/uploadlimiter.h"
#include "base/format.h"

namespace velmora::agent {

namespace {

// Keeps absent and empty apart in the log: an absent list is null, a present one without elements
// is [].
Json list(const api::List<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Encodes each element as the API would.
template <typename T>
Json records(const std::vector<T>& v) {
  // Starting from an array makes an empty vector log as []; a default Json would be null.
  Json a = Json::array();
  for (const auto& x : v) a.push_back(api::encode(x));
  return a;
}

// Zero and negative values both mean no limit; 512 gives "512 KiB/s".
std::string downloadLimit(int kibps) { return kibps <= 0 ? "sin límite" : format("%d KiB/s", kibps); }

std::string compression(const api::Job& job) {
  return job.Compression.empty() ? "auto (la de restic)" : job.Compression;
}

// A job without a kind counts as a backup, so an empty Kind never reaches the "unknown kind"
// result of findKind.
bool isBackup(const api::Job& job) { return job.Kind == "backup" || job.Kind.empty(); }
// Looks at the policy's source alone and says nothing about the kind, so it has to be combined
// with isBackup.
bool isDatabase(const api::Job& job) { return job.Policy.Source == "database"; }
// The returned predicate owns its copy of the name, so it stays valid after this call, inside the
// table.
auto kindIs(std::string kind) {
  return [kind = std::move(kind)](const api::Job& job) { return job.Kind == kind; };
}

std::vector<Attr> policyAttrs(const api::Job& job) { return {{"policyId", job.PolicyID}}; }

// The databases attribute is empty when the policy has no selection, "todas" for mode "all", and
// the selection's name for any other mode.
std::vector<Attr> databaseTaken(const Agent&, const api::Job& job) {
  const auto& c = job.Policy.Connection;
  std::string databases;
  if (job.Policy.Databases) databases = job.Policy.Databases->Mode == "all" ? "todas" : job.Policy.Databases->Name;
  return {{"engine", c.Engine},          {"host", c.Host},
          {"port", c.Port},              {"user", c.Username},
          {"databases", databases},      {"ssl", c.SSL},
          {"uploadLimit", uploadLimit(job)}, {"compression", compression(job)}};
}

std::vector<Attr> filesTaken(const Agent&, const api::Job& job) {
  return {{"type", job.Policy.Type},
          {"paths", list(job.Policy.Paths)},
          {"uploadLimit", uploadLimit(job)},
          {"compression", compression(job)}};
}

// A restore without a target logs null there, while requiredSpace is a list even when empty.
std::vector<Attr> restoreTaken(const Agent&, const api::Job& job) {
  return {{"repository", job.Repository},
          {"include", Json(job.Include)},
          {"target", job.Target ? api::encode(*job.Target) : Json(nullptr)},
          {"downloadLimit", downloadLimit(job.DownloadLimitKiBps)},
          {"requiredSpace", records(job.RequiredSpace)},
          {"acceptInsufficientSpace", job.AcceptInsufficientSpace}};
}

// A missing deadline is logged as null; a present one as RFC 3339 text.
std::vector<Attr> maintenanceTaken(const Agent&, const api::Job& job) {
  return {{"uploadLimit", uploadLimit(job)},
          {"downloadLimit", downloadLimit(job.DownloadLimitKiBps)},
          {"deadline", job.Deadline ? Json(formatRFC3339(*job.Deadline)) : Json(nullptr)},
          {"readDataSubset", job.ReadDataSubset}};
}

}  // namespace

// Row order decides who gets a job: isBackup also accepts database jobs, so "database backup" must
// stay ahead of "backup". With Kind "" and source "database" both rows match and the first wins;
// swapped, the job would go to the file backup handler.
std::vector<JobKind> jobKinds() {
  auto none = [](const Agent&, const api::Job&) { return std::vector<Attr>{}; };
  return {
      {"update", kindIs("update"), Reporting::Uncancellable,
       [](const api::Job& j) { return std::vector<Attr>{{"version", j.Version}}; }, "job de actualización tomado",
       [](const Agent& a, const api::Job&) { return std::vector<Attr>{{"from", a.Heartbeat.Version}}; }, update},
      {"database backup", [](const api::Job& j) { return isBackup(j) && isDatabase(j); }, Reporting::Cancellable,
       policyAttrs, "job de base de datos tomado", databaseTaken, backupDatabase},
      {"backup", isBackup, Reporting::Cancellable, policyAttrs, "job tomado", filesTaken, backup},
      {"restore", kindIs("restore"), Reporting::Cancellable,
       [](const api::Job& j) { return std::vector<Attr>{{"snapshotId", j.ResticSnapshotID}}; },
       "job de restauración tomado", restoreTaken, restore},
      {"maintenance", kindIs("maintenance"), Reporting::Cancellable,
       [](const api::Job& j) {
         // An operation left empty is logged as "combo".
         return std::vector<Attr>{{"operation", j.Operation.empty() ? std::string("combo") : j.Operation}};
       },
       "job de mantenimiento tomado", maintenanceTaken, maintenance},
      {"db-test", kindIs("db-test"), Reporting::ByHandler,
       [](const api::Job& j) {
         // A connection test reads the job's own Connection, while a database backup reads the one
         // inside its policy.
         const auto& c = j.Connection;
         return std::vector<Attr>{{"testId", j.TestID}, {"engine", c.Engine}, {"host", c.Host}, {"port", c.Port}};
       },
       "prueba de conexión tomada",
       [](const Agent&, const api::Job& j) {
         return std::vector<Attr>{{"user", j.Connection.Username}, {"ssl", j.Connection.SSL}};
       },
       testConnection},
      {"uninstall", kindIs("uninstall"), Reporting::ByHandler,
       [](const api::Job& j) {
         // Kinds reported by their handler get no runId or jobId from elsewhere, so this row adds
         // them itself.
         return std::vector<Attr>{{"runId", j.RunID}, {"jobId", j.JobID}, {"purge", j.Purge}};
       },
       "job de desinstalación tomado", none, uninstall},
  };
}

// The pointer leads into the caller's vector: it is valid while that vector lives unchanged, so do
// not pass a temporary and keep the result.
const JobKind* findKind(const std::vector<JobKind>& kinds, const api::Job& job) {
  for (const auto& k : kinds)
    if (k.matches(job)) return &k;
  return nullptr;
}

// Errors is assigned an empty vector on purpose: left unset it would be absent rather than an
// empty list. Err keeps its default, which means no error.
JobResult succeeded() {
  JobResult out;
  out.Result.Status = "succeeded";
  out.Result.Errors = std::vector<std::string>{};
  return out;
}

// The text is moved into the closure, so the handler can outlive the caller's string. Result stays
// default because it does not count beside an error, and Restart and Stop stay false.
JobHandler notYetHandler(std::string what) {
  return [what = std::move(what)](Agent&, const Context&, const api::Job&, const Logger&) {
    return JobResult{{}, errorf("esta versión del agente todavía no %s", what)};
  };
}

}  // namespace velmora::agent
