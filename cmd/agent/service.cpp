/*
 * Recognises a start by the service manager and opens the log file of service mode for the
 * runService of either system.
 */
#include "cmd/agent/service.h"

#include "cmd/agent/commands.h"
#include "cmd/agent/entry.h"
#include "servicemgr/servicemgr.h"

namespace velmora::cmd {

namespace {

constexpr int64_t kLogLimit = 10 * 1024 * 1024;

}  // namespace

bool startedByServiceManager() { return servicemgr::startedByServiceManager(processEnv); }

Result<std::shared_ptr<logfile::File>> openServiceLog(const config& cfg) {
  auto file = logfile::Open(cfg.stateDir + "/logs/agent.log", kLogLimit);
  if (!file) return fail(file.error());
  // Shared ownership lets the logger and the Windows exit callback hold it too.
  return std::shared_ptr<logfile::File>(std::move(*file));
}

}  // namespace velmora::cmd
