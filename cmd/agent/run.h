// Pieces of the run command that are tested on their own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/process.h"
#include "cmd/agent/config.h"
#include "update/update.h"

namespace velmora::agent {
class ToolRegistry;
class Updater;
class Uninstaller;
}  // namespace velmora::agent

namespace velmora::cmd {

// The capability names the heartbeat declares: the fixed list, adjusted for
// the edition, the updater, the uninstaller and remote browsing. Browsing is
// declared only when this build can answer browse requests.
std::vector<std::string> declaredCapabilities(const config& cfg, bool hasUpdater, bool hasUninstaller,
                                              bool legacyEdition, bool browsingAvailable);

// The dump-tool registry of the full edition, searching the configured tools
// folder first; none in the legacy edition, whose database jobs then end with
// the missing-tool message. A program of the tools folder that others could
// have changed is left out and logged.
std::shared_ptr<agent::ToolRegistry> toolRegistry(const config& cfg, bool legacyEdition, const Logger& log);

// The removal helper's launcher when the agent's systemd service exists;
// none (with a warning when something could not be found out) otherwise.
std::shared_ptr<agent::Uninstaller> newUninstaller(const Context& ctx, const Logger& log);

// What service mode adds to a run: the agent's signs of progress, at least
// every aliveEvery, for systemd's watchdog.
struct RunHooks {
  std::function<void()> alive;
  Duration aliveEvery{};
};
// The run command (commands.h) with the hooks.
Error runWith(const Context& ctx, const config& cfg, const Logger& log, const RunHooks& hooks);

// Host (and port) of a URL; empty when it has none.
std::string downloadHost(const std::string& url);

// The version number restic reports ("0.18.0"), within 30 s.
Result<std::string> resticVersion(const Context& ctx, const std::string& bin);

// Where the program lies (base's lookup, which run uses).
using velmora::lookPath;

// The self-update of this build: none without a release key or for a
// development version. Its preflight is `preflight`.
std::shared_ptr<agent::Updater> newUpdater(const config& cfg, const std::string& resticPath, const Logger& log);
// The staged binary's "selfcheck" for this configuration: its API and state
// folder, and of the environment only what reaching the API takes (getenv
// reads this process's). No token: the check uses the stored one.
Command preflightCommand(const config& cfg, const std::string& path, const Getenv& getenv);
// Runs it; a failure carries the check's trimmed output.
update::Preflight preflight(const config& cfg, const Getenv& getenv);
// Removes what an earlier update or rollback left beside the executables.
void cleanupUpdate(const std::string& agentPath, const std::string& resticPath);

// An update installed by an earlier run that still has to be settled.
using PendingUpdate = update::Pending;
struct ResumedUpdate {
  std::optional<PendingUpdate> pending;
  std::string failure;  // why the update did not stay installed; empty when it did
  Error err;            // ErrRestart after a rollback, or the rollback's failure
};
// Counts a start of the new version (rolling back on the fourth), or says why
// the update did not stay installed.
ResumedUpdate resumeUpdate(const Context& ctx, const config& cfg, const Logger& log);
// Removes the pending-update record.
Error clearPendingUpdate(const config& cfg);
// Puts the old executables back and records why: ErrRestart when they are back.
Error rollback(const config& cfg, PendingUpdate& pending, const std::string& reason, const Logger& log);

// How long a run may take to end after a rollback cancelled it.
inline constexpr Duration kRollbackExitLimit = std::chrono::seconds(15);

// Confirms a fresh update on the first successful heartbeat, or rolls it back
// and ends the run (cancel with ErrRestart, or the rollback's failure) when
// none came within the configured time. The two are exclusive. A run that has
// not ended (this object destroyed) exitLimit after a rollback ends the
// process with the run's exit code (75 when the old version is back); so the
// object must be the last of the run to go. confirm() may be called from any
// thread; the watchdog is joined by the destructor.
class UpdateConfirmation {
 public:
  UpdateConfirmation(const Context& runCtx, Canceler cancel, const config& cfg, PendingUpdate pending,
                     const Logger& log, Duration exitLimit = kRollbackExitLimit,
                     std::function<void(int code)> exitProcess = {});
  ~UpdateConfirmation();
  UpdateConfirmation(const UpdateConfirmation&) = delete;
  UpdateConfirmation& operator=(const UpdateConfirmation&) = delete;
  void confirm();

 private:
  const config cfg_;
  PendingUpdate pending_;
  Logger log_;
  std::mutex mu_;
  bool settled_ = false;
  Canceler stopWatch_, ended_;
  std::thread watchdog_;
};

}  // namespace velmora::cmd
