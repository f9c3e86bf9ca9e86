// The commands that the entry point dispatches to.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "cmd/agent/config.h"
#include "state/state.h"

namespace velmora::cmd {

Result<state::State> registerAgent(const Context& ctx, const config& cfg, const Logger& log);
Error selfcheck(const Context& ctx, const config& cfg);
Error run(const Context& ctx, const config& cfg, const Logger& log);
// The self-removal helper process; its result is the exit code.
int uninstallHelper(const std::vector<std::string>& args);
// True when systemd started the process as a service; failures count as no.
bool startedByServiceManager();
int runService(const config& cfg);

// The commands as replaceable values, so the entry point can be tested alone.
struct Commands {
  std::function<Result<state::State>(const Context&, const config&, const Logger&)> registerAgent = cmd::registerAgent;
  std::function<Error(const Context&, const config&)> selfcheck = cmd::selfcheck;
  std::function<Error(const Context&, const config&, const Logger&)> run = cmd::run;
  std::function<int(const std::vector<std::string>&)> uninstallHelper = cmd::uninstallHelper;
  std::function<bool()> startedByServiceManager = cmd::startedByServiceManager;
  std::function<int(const config&)> runService = cmd::runService;
};

}  // namespace velmora::cmd
