// The agent core: the heartbeat, the job poll loop and the authorization
// state they share. `run` (cmd/agent) fills the public settings and calls Run
// once. The job kinds add their operations to Agent in their own .cpp files.
//
// Thread safety: Run starts the tasks; the fields marked "guarded" below are
// reached only under their mutex, the rest are set before Run and then read.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/errors.h"
#include "api/client.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/sync.h"
#include "credentials/credentials.h"
#include "diskspace/diskspace.h"
#include "restic/restic.h"

namespace velmora::agent {

// The cause of a job's cancellation when the API asks for it.
extern const Error errCancelRequested;
// A volume measurement still running when the heartbeat stopped waiting.
extern const Error errMeasureTimeout;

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

// The self-removal (its operations come with it).
class Uninstaller {
 public:
  virtual ~Uninstaller() = default;
};

// Remote browsing of folders (its operations come with it).
class Browser {
 public:
  virtual ~Browser() = default;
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
};

class progress;
class progressReporter;
class uploadLimiter;

// The cause of a maintenance job stopped by the end of its time window.
extern const Error errWindowClosed;

// Runs the release of a held repository once, when the job ends.
class repositoryHold {
 public:
  repositoryHold() = default;
  explicit repositoryHold(std::function<void()> release) : release_(std::move(release)) {}
  repositoryHold(repositoryHold&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  repositoryHold& operator=(repositoryHold&&) = delete;
  ~repositoryHold() { release(); }
  void release() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }

 private:
  std::function<void()> release_;
};

// What a job handler returns: its result counts only without an error.
struct JobResult {
  api::RunResult Result;
  Error Err;
};

class Agent {
 public:
  Agent() = default;
  virtual ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // --- settings, in the order of the record; zero values take the defaults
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
  std::shared_ptr<agent::Uninstaller> Uninstaller;   // none: self-removal jobs fail
  std::function<void()> OnHeartbeat;                 // after every successful heartbeat
  std::shared_ptr<ToolRegistry> Tools;               // none: no tool reporting
  Duration ToolsInterval{};                          // 10 min when zero or negative
  std::shared_ptr<const diskspace::DiskSpace> Disk;  // none: the system's disks
  Duration VolumesTimeout{};                         // 5 s when zero
  std::string TempDir;
  std::string StateDir;
  std::shared_ptr<agent::Browser> Browser;  // none: no browse loop
  Duration UploadLimitInterval{std::chrono::seconds(1)};
  std::function<Time()> now;  // the system clock when empty
  // Every pause of the loops and retries; base sleep when empty. Tests put
  // a virtual clock here.
  std::function<bool(const Context&, Duration)> sleeper;

  // Runs the loops until ctx ends. ErrRestart (or what wraps it) when the
  // agent must be started again, otherwise no error.
  Error Run(const Context& ctx);

  // --- authorization state (heartbeat, poll and browse tasks)
  void accepted();
  void rejected();
  bool revoked();
  // True at once while not revoked and ctx is live; once revoked, true when
  // the token is accepted again, false when ctx ends first.
  bool waitAccepted(const Context& ctx);

  bool sleep(const Context& ctx, Duration d) const;
  Time clock() const;

  // --- heartbeat
  void heartbeatLoop(const Context& ctx, Signal ready);
  api::Heartbeat heartbeat(const Context& ctx, bool force);
  std::vector<api::Volume> volumes();

  // --- removed repository locks, reported by the heartbeat
  std::vector<api::RemovedLocks> takeRemovedLocks();
  void restoreRemovedLocks(std::vector<api::RemovedLocks> locks);
  // Appends one entry, keeping the newest 20.
  void noteRemovedLocks(api::RemovedLocks entry);
  // Removes locks that earlier runs left behind; before the first claim.
  void recoverLocks(const Context& ctx);
  // Records the repository in the lock marker for the job's length.
  repositoryHold holdRepository(const Context& ctx, const std::string& key, const restic::Repository& repo,
                                const Logger& log);
  void releaseRepository(const std::string& key, const Logger& log);
  // True when the repository is free of stale locks as far as the agent can tell.
  bool unlock(const Context& ctx, const std::string& key, const restic::Repository& repo, const std::string& reason,
              const Logger& log);
  // Unlocks only after a cut by the API or by the maintenance window.
  bool unlockCut(const Context& ctx, const std::string& key, const restic::Repository& repo, const Logger& log);

  // --- building blocks of repository jobs
  std::string repositoryKey() const;  // "agents/<id>"
  credentials::Source credentialsSource() const;
  std::unique_ptr<uploadLimiter> limitUpload(const Context& ctx, const api::Job& job, const api::Credentials& creds,
                                             bool measure, const Logger& log);
  progressReporter reportProgress(const Context& ctx, const std::string& runId, const std::string& step, progress& p,
                                  uploadLimiter* limiter, const Logger& log);

  // --- jobs
  void pollLoop(const Context& ctx, Canceler runCancel);
  bool execute(const Context& ctx, const api::Job& job);
  std::pair<Context, std::function<void()>> cancellable(const Context& ctx, const std::string& runId);
  void cancelRun(const std::string& runId);
  static bool cancelRequested(const Context& jobCtx);
  void event(const Context& ctx, const std::string& runId, const api::RunEvent& ev, const Logger& log);
  Error report(const Context& ctx, const std::string& runId, const api::RunResult& res, const Logger& log);
  Error retry(const Context& ctx, const Logger& log, const std::string& what,
              const std::function<Error(const Context&)>& op);
  Error ReportFailure(const Context& ctx, const std::string& runId, const std::string& message);
  std::pair<bool, Error> update(const Context& ctx, const api::Job& job, const Logger& log);

  // Job handlers of the kinds that live in their own files (virtual so the
  // dispatcher can be tested with handlers of its own).
  virtual JobResult backup(const Context& ctx, const api::Job& job, const Logger& log);
  virtual JobResult backupDatabase(const Context& ctx, const api::Job& job, const Logger& log);
  virtual JobResult restore(const Context& ctx, const api::Job& job, const Logger& log);
  virtual JobResult maintenance(const Context& ctx, const api::Job& job, const Logger& log);
  virtual void testConnection(const Context& ctx, const api::Job& job);
  // True when the agent removed itself and its loops must end.
  virtual bool uninstall(const Context& ctx, const api::Job& job);
  void browseLoop(const Context& ctx);

  // --- state of the agent's own tasks
  struct authState {
    std::mutex mu;              // guards the fields below; held while their log lines are written
    std::optional<Time> since;  // first rejection of the current streak
    bool revoked = false;
    std::optional<Signal> resumed;  // only while revoked
  } auth;
  std::atomic<bool> uninstalled{false};
  Canceler stopLoops;  // set by Run

  struct volumesResult {
    std::vector<diskspace::Volume> volumes;
    Error err;
  };
  // Heartbeat task only.
  std::string volumesErr;
  std::optional<OneSlot<volumesResult>> measuring;
  std::thread measureTask;

  struct runningJob {
    std::string runId;
    Canceler cancel;
  };
  std::mutex mu;  // guards running; held while the job's context is cancelled
  std::optional<runningJob> running;

  std::mutex locksMu;  // guards removedLocks
  std::vector<api::RemovedLocks> removedLocks;

 private:
  Duration grace() const;
  Duration revokedInterval() const;
  void logTaken(const api::Job& job, const Logger& log) const;
  void logDone(const api::Job& job, const api::RunResult& res, const Logger& log) const;
  void endMeasurement(Duration wait);
  void applyRetention(const Context& ctx, const api::Job& job, const restic::Repository& repo,
                      const credentials::Server& creds, uploadLimiter& limiter, api::RunResult& res, const Logger& log);
};

// The Repository of a job from its credentials endpoint (initial credentials).
restic::Repository repository(const credentials::Server& server, const std::string& key);
// The expired-credentials error joined in front of err, when it applies.
Error withCredentialsError(const credentials::Server& server, const Error& err);
// The lock marker's keys; a missing file is an empty list.
Result<std::vector<std::string>> loadPendingLocks(const std::string& stateDir);
// An empty list removes the file.
Error savePendingLocks(const std::string& stateDir, const std::vector<std::string>& keys);

// The first 2000 bytes of a message sent in a result (never half a character).
std::string resultText(const std::string& message);

}  // namespace velmora::agent
