/*
 * Binds the removal to systemd: the presence check, the service manager with its purge setting,
 * and the default plan.
 */
#include "cmd/agent/removal.h"
#include "uninstall/systemd.h"

namespace velmora::cmd {

bool serviceManagerRunning() { return uninstall::systemdRunning(); }

std::shared_ptr<uninstall::System> serviceManager(bool purge) {
  auto sys = std::make_shared<uninstall::Systemd>();
  sys->Purge = purge;
  return sys;
}

uninstall::Plan removalPlan() { return uninstall::DefaultPlan(); }

}  // namespace velmora::cmd
