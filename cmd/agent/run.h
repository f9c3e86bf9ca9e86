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

// Host (and port) of a URL; empty when it has none.
std::string downloadHost(const std::string& url);

// The version number restic reports ("0.18.0"), within 30 s.
Result<std::string> resticVersion(const Context& ctx, const std::string& bin);

// Where the program lies (base's lookup, which run uses).
using velmora::lookPath;

// The self-update of this build: none without a release key or for a
// development version. Its preflight runs "selfcheck" with this process's
// flags (secrets through the environment).
std::shared_ptr<agent::Updater> newUpdater(const config& cfg, const std::string& resticPath, const Logger& log);
// The flags for the preflight: the secret ones are moved into `env` as
// variables.
std::vector<std::string> preflightArgs(const std::vector<std::string>& args, std::vector<std::string>& env);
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

// Confirms a fresh update on the first successful heartbeat, or rolls it back
// and ends the run (cancel with ErrRestart, or the rollback's failure) when
// none came within the configured time. The two are exclusive. confirm() may
// be called from any thread; the watchdog is joined by the destructor.
class UpdateConfirmation {
 public:
  UpdateConfirmation(const Context& runCtx, Canceler cancel, const config& cfg, PendingUpdate pending,
                     const Logger& log);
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
  Canceler stopWatch_;
  std::thread watchdog_;
};

}  // namespace velmora::cmd
