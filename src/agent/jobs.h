// The job kinds: one row each, with what the dispatcher needs to run it —
// which jobs it takes, the attributes of its logger, the line logged when it
// is taken, its handler and how its failure becomes a result. Each kind's
// handler lives in a file named after it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace velmora::agent {

class Agent;

// What a job handler returns: its result counts only without an error.
struct JobResult {
  api::RunResult Result;
  Error Err;
  bool Restart = false;  // the agent must be started again (a self-update)
  bool Stop = false;     // the agent removed itself: its loops end
};

// A handler's result before any work: "succeeded", errors an empty list (never absent).
JobResult succeeded();

using JobHandler = std::function<JobResult(Agent&, const Context&, const api::Job&, const Logger&)>;

// How a kind is reported.
enum class Reporting {
  // Registered as the running job, so the API can cancel it: a failure
  // after the API's request is "cancelled", any other failure "failed";
  // a success is preceded by the event "report".
  Cancellable,
  // Runs on the loops' context and cannot be cancelled; a failure is
  // "failed" and no "report" event precedes the result.
  Uncancellable,
  // Handled by the poll loop itself: the handler logs and reports on its
  // own, and the kind is never the running job.
  ByHandler,
};

struct JobKind {
  std::string name;
  std::function<bool(const api::Job&)> matches;
  Reporting reporting = Reporting::Cancellable;
  // What the job's logger adds: after runId and jobId, or alone for kinds
  // reported by their handler.
  std::function<std::vector<Attr>(const api::Job&)> bound;
  std::string taken;  // logged at info when the job is taken
  std::function<std::vector<Attr>(const Agent&, const api::Job&)> takenAttrs;
  JobHandler handler;
};

// The kinds this build runs, in the order they are matched.
std::vector<JobKind> jobKinds();
// The first kind that takes the job, or nullptr.
const JobKind* findKind(const std::vector<JobKind>& kinds, const api::Job& job);

// A handler for a kind this version cannot run yet: it always fails with
// "esta versión del agente todavía no <what>".
JobHandler notYetHandler(std::string what);

// The handlers, each in the file named after it.
JobResult backup(Agent& a, const Context& ctx, const api::Job& job, const Logger& log);
JobResult backupDatabase(Agent& a, const Context& ctx, const api::Job& job, const Logger& log);
JobResult maintenance(Agent& a, const Context& ctx, const api::Job& job, const Logger& log);
JobResult restore(Agent& a, const Context& ctx, const api::Job& job, const Logger& log);
JobResult update(Agent& a, const Context& ctx, const api::Job& job, const Logger& log);
JobResult testConnection(Agent& a, const Context& ctx, const api::Job& job, const Logger& log);
JobResult uninstall(Agent& a, const Context& ctx, const api::Job& job, const Logger& log);

}  // namespace velmora::agent
