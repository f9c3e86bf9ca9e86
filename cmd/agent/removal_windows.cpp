/*
 * Binds the removal to the Windows service manager, reported as running without a check; the plan
 * reads the process environment.
 */
#include "base/env.h"
#include "cmd/agent/removal.h"
#include "uninstall/scm.h"

namespace velmora::cmd {

bool serviceManagerRunning() { return true; }

std::shared_ptr<uninstall::System> serviceManager(bool) { return std::make_shared<uninstall::SCM>(); }

uninstall::Plan removalPlan() { return uninstall::DefaultPlan(processEnv); }

}  // namespace velmora::cmd
