// The agent core: the heartbeat, the job poll loop and the state they share.
// `run` (cmd/agent) fills the settings and calls Run once. Each job kind is
// a row of the table in jobs.h and a file of its own (backup.cpp,
// restore.cpp, ...).
//
// Thread safety: the settings are written before Run and only read after.
// The shared state lives in small components (authorization, the running
// job, the removed locks), each behind its own lock; the heartbeat task owns
// the volume meter.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/auth.h"
#include "agent/errors.h"
#include "agent/jobs.h"
#include "agent/locks.h"
#include "agent/running.h"
#include "agent/volumes.h"
#include "api/client.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/sync.h"
#include "browse/browse.h"
#include "credentials/credentials.h"
#include "dbdump/inspect.h"
#include "dbtools/dbtools.h"
#include "diskspace/diskspace.h"
#include "restic/restic.h"

namespace velmora::agent {

// What an update job asks of the self-update.
struct UpdateTarget {
  std::string RunID;
  std::string JobID;
  std::string Version;
};

// The self-update. Apply reports its steps through onStep and says whether
// the process must restart.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual std::pair<bool, Error> Apply(const Context& ctx, const UpdateTarget& target,
                                       const std::function<void(const std::string& step)>& onStep) = 0;
};

// The agent's handle on a prepared removal helper: it goes on, or gives up.
class UninstallSignal {
 public:
  virtual ~UninstallSignal() = default;
  [[nodiscard]] virtual Error Proceed() = 0;
  [[nodiscard]] virtual Error Abort() = 0;
};

// Prepares the removal helper (started, waiting for the agent's word).
class Uninstaller {
 public:
  virtual ~Uninstaller() = default;
  virtual Result<std::unique_ptr<UninstallSignal>> Prepare(bool purge) = 0;
};

// The database dump tools found on the machine.
class ToolRegistry {
 public:
  virtual ~ToolRegistry() = default;
  // Searches again; the list found.
  virtual std::vector<api::DumpTool> Refresh(const Context& ctx) = 0;
  // The stored list and the time of the last refresh (none before the first).
  virtual std::pair<std::vector<api::DumpTool>, std::optional<Time>> Snapshot() const = 0;
  // The list as people read it ("ninguna" when empty).
  virtual std::string Describe(const std::vector<api::DumpTool>& tools) const = 0;
  // The stored tool of an engine; never searches.
  virtual std::optional<api::DumpTool> Find(const std::string& engine) const = 0;
  // The tools folder searched first; "" when none (the default folder is
  // then the one to name).
  virtual std::string Folder() const { return ""; }
};

// The registry of the dump programs on this machine (tools folder first).
std::shared_ptr<ToolRegistry> dumpToolRegistry(dbtools::Detector detector, std::function<Time()> now = {});

class progress;
class progressReporter;
class uploadLimiter;

// The agent's settings; zero values take the defaults named beside them.
struct Settings {
  std::shared_ptr<const api::API> API;
  std::shared_ptr<const restic::Restic> Restic;
  std::string ID;
  api::Heartbeat Heartbeat;  // the static fields of every heartbeat
  Logger Log;                // carries agentId
  Duration HeartbeatInterval{std::chrono::seconds(30)};
  Duration PollInterval{std::chrono::seconds(15)};
  Duration ReportBackoff{};  // 2 s when zero or negative
  Duration ProgressInterval{std::chrono::seconds(10)};
  Duration UnauthorizedGrace{};                      // 10 min when zero
  Duration RevokedInterval{};                        // 15 min when zero
  std::shared_ptr<agent::Updater> Updater;           // none: update jobs fail
  std::shared_ptr<agent::Uninstaller> Uninstaller;   // none: removal jobs fail
  std::function<void()> OnHeartbeat;                 // after every successful heartbeat
  std::shared_ptr<ToolRegistry> Tools;               // none: no tool reporting, no database backups
  std::shared_ptr<const dbdump::Databases> DB;       // none: the built-in inspector
  Duration ToolsInterval{};                          // 10 min when zero or negative
  std::shared_ptr<const diskspace::DiskSpace> Disk;  // none: the system's disks
  Duration VolumesTimeout{};                         // 5 s when zero
  std::string TempDir;
  std::string StateDir;
  std::shared_ptr<const browse::Browser> Browser;  // none: no browse loop
  Duration UploadLimitInterval{std::chrono::seconds(1)};
  // The job kinds this agent runs; jobKinds() when empty.
  std::vector<JobKind> Kinds;
  // The heartbeat loop's sign of progress: called at every round and, while
  // it pauses, at least every AliveEvery (when set). A service manager's
  // watchdog fed from here restarts an agent whose loop is stuck.
  std::function<void()> OnAlive;
  Duration AliveEvery{};
  // How long a removed agent waits for its service to be stopped before it
  // gives up on the helper (2 min when zero).
  Duration UninstallWait{};
  std::function<Time()> now;  // the system clock when empty
  // Every pause of the loops and retries; base sleep when empty. Tests put
  // a virtual clock here.
  std::function<bool(const Context&, Duration)> sleeper;

  // True when the whole pause passed, false when ctx ended first.
  bool sleep(const Context& ctx, Duration d) const;
  Time clock() const;
  Duration unauthorizedGrace() const;
  Duration revokedInterval() const;
  Duration volumesTimeout() const;
  Duration uninstallWait() const;
  // Disk, or the system's disks when it is empty.
  std::shared_ptr<const diskspace::DiskSpace> disk() const;
};

class Agent : public Settings {
 public:
  Agent();
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs the loops until ctx ends. ErrRestart (or what wraps it) when the
  // agent must be started again, otherwise no error.
  Error Run(const Context& ctx);

  // --- heartbeat (the heartbeat task)
  void heartbeatLoop(const Context& ctx, Signal ready);
  // Pauses d, telling OnAlive along the way; false when ctx ended first.
  bool pauseAlive(const Context& ctx, Duration d);
  api::Heartbeat heartbeat(const Context& ctx, bool force);

  // --- jobs (the poll task)
  void pollLoop(const Context& ctx, Canceler runCancel);
  // True when the agent must restart.
  bool execute(const Context& ctx, const api::Job& job);
  // Registers the job as the running one: its context, and the release that
  // ends the registration and the context.
  std::pair<Context, std::function<void()>> cancellable(const Context& ctx, const std::string& runId);
  // Cancels the running job when it has this run id; from any task.
  void cancelRun(const std::string& runId);
  static bool cancelRequested(const Context& jobCtx);
  // The run id of the running job, if any.
  std::optional<std::string> runningJob() const;

  // --- browsing (the browse task and one task per request)
  // Returns when ctx ends, once every request it took has been answered.
  void browseLoop(const Context& ctx);
  void browse(const Context& ctx, const api::BrowseRequest& req);

  // --- reporting (any task)
  void event(const Context& ctx, const std::string& runId, const api::RunEvent& ev, const Logger& log);
  Error report(const Context& ctx, const std::string& runId, const api::RunResult& res, const Logger& log);
  Error retry(const Context& ctx, const Logger& log, const std::string& what,
              const std::function<Error(const Context&)>& op);
  Error ReportFailure(const Context& ctx, const std::string& runId, const std::string& message);

  // --- repository locks
  // Removes locks that earlier runs left behind; before the first claim.
  void recoverLocks(const Context& ctx);
  // Records the repository in the lock marker for the job's length.
  repositoryHold holdRepository(const Context& ctx, const std::string& key, const restic::Repository& repo,
                                const Logger& log);
  // True when the repository is free of stale locks as far as the agent can tell.
  bool unlock(const Context& ctx, const std::string& key, const restic::Repository& repo, const std::string& reason,
              const Logger& log);
  // Unlocks only after a cut by the API or by the maintenance window.
  bool unlockCut(const Context& ctx, const std::string& key, const restic::Repository& repo, const Logger& log);

  // --- building blocks of repository jobs
  std::string repositoryKey() const;  // "agents/<id>"
  // DB, or the built-in inspector when none is set.
  const dbdump::Databases& databases() const { return DB ? *DB : *inspector_; }
  credentials::Source credentialsSource() const;
  // Sends the event "credentials" and starts the job's credentials endpoint.
  Result<std::unique_ptr<credentials::Server>> startCredentials(const Context& ctx, const std::string& runId,
                                                                const Logger& log);
  std::unique_ptr<uploadLimiter> limitUpload(const Context& ctx, const api::Job& job, const api::Credentials& creds,
                                             bool measure, const Logger& log);
  progressReporter reportProgress(const Context& ctx, const std::string& runId, const std::string& step, progress& p,
                                  uploadLimiter* limiter, const Logger& log);

  // --- self-removal
  // Set once the agent removed itself: its loops end and heartbeats stop.
  // Cleared again when the removal could not be reported.
  void markUninstalled(bool on = true) { uninstalled_ = on; }
  bool uninstalled() const { return uninstalled_; }

  const authorization& auth() const { return auth_; }
  // The removed locks not yet reported (the heartbeat takes them).
  removedLocksLog& removedLocks() { return removedLocks_; }

 private:
  const std::vector<JobKind>& kinds() const;
  // Runs a kind reported by its handler; true when the agent removed itself.
  bool runByHandler(const Context& ctx, const JobKind& kind, const api::Job& job);
  void logDone(const api::Job& job, const api::RunResult& res, const Logger& log) const;
  void releaseRepository(const std::string& key, const Logger& log);

  authorization auth_{*this};
  runningJobRegistry running_;
  removedLocksLog removedLocks_;
  volumeMeter volumes_{*this};
  std::atomic<bool> uninstalled_{false};
  // Loads the database client libraries only when a job first needs them.
  std::shared_ptr<const dbdump::Databases> inspector_ = std::make_shared<dbdump::Inspector>();
  Canceler stopLoops_;  // set by Run
  std::vector<JobKind> builtInKinds_;
};

// The Repository of a job from its credentials endpoint (initial credentials).
restic::Repository repository(const credentials::Server& server, const std::string& key);
// The expired-credentials error joined in front of err, when it applies.
Error withCredentialsError(const credentials::Server& server, const Error& err);

// The policy's retention after saved snapshots: the "forget" step, its
// event, and the forgotten IDs or the failure noted in the result.
void applyRetention(Agent& a, const Context& ctx, const api::Job& job, const restic::Repository& repo,
                    const credentials::Server& creds, uploadLimiter& limiter, api::RunResult& res, const Logger& log);

// The first 2000 bytes of a message sent in a result (never half a character).
std::string resultText(const std::string& message);

}  // namespace velmora::agent
