// Service mode needs the service control dispatcher, which this build does
// not have yet: started by the service control manager it writes why into
// its log file and ends with 1, so the manager records a failed start.
#include "cmd/agent/commands.h"
#include "cmd/agent/entry.h"
#include "logfile/logfile.h"
#include "servicemgr/servicemgr.h"

namespace velmora::cmd {

namespace {

constexpr int64_t kLogLimit = 10 * 1024 * 1024;

}  // namespace

bool startedByServiceManager() { return servicemgr::startedByServiceManager(processEnv); }

int runService(const config& cfg) {
  auto file = logfile::Open(cfg.stateDir + "/logs/agent.log", kLogLimit);
  if (!file) return 1;
  std::shared_ptr<logfile::File> sink = std::move(*file);
  Logger(sink).error("no se pudo correr como servicio",
                     {{"error", "la versión para Windows todavía no corre como servicio"}});
  (void)sink->Close();
  return 1;
}

}  // namespace velmora::cmd
