// Pieces of the run command that are tested on their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/process.h"
#include "cmd/agent/config.h"

namespace velmora::agent {
class ToolRegistry;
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

// An update installed by an earlier run that still has to be settled.
struct PendingUpdate {
  std::string RunID;
  std::string Version;
};
struct ResumedUpdate {
  std::optional<PendingUpdate> pending;
  std::string failure;  // why the update did not stay installed; empty when it did
  Error err;            // ErrRestart after a rollback, or the rollback's failure
};
ResumedUpdate resumeUpdate(const Context& ctx, const config& cfg, const Logger& log);
// Removes the pending-update record.
Error clearPendingUpdate(const config& cfg);
// The callback that confirms a fresh update after a successful heartbeat;
// it may end the run (with ErrRestart, or the rollback's failure) through cancel.
std::function<void()> confirmUpdate(const Context& runCtx, Canceler cancel, const config& cfg,
                                    const PendingUpdate& pending, const Logger& log);

}  // namespace velmora::cmd
