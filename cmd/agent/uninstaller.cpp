// The agent's way to remove itself: the launcher of the removal helper,
// offered only when the agent's service is installed.
#include "agent/agent.h"
#include "cmd/agent/entry.h"
#include "cmd/agent/removal.h"
#include "cmd/agent/run.h"
#include "uninstall/uninstall.h"

namespace velmora::cmd {

namespace {

class pendingSignal : public agent::UninstallSignal {
 public:
  explicit pendingSignal(uninstall::Pending p) : p_(std::move(p)) {}
  Error Proceed() override { return p_.Proceed(); }
  Error Abort() override { return p_.Abort(); }

 private:
  uninstall::Pending p_;
};

class launcher : public agent::Uninstaller {
 public:
  explicit launcher(uninstall::Launcher l) : l_(std::move(l)) {}
  Result<std::unique_ptr<agent::UninstallSignal>> Prepare(bool purge) override {
    auto p = l_.Prepare(Context::background(), purge);
    if (!p) return fail(p.error());
    return std::make_unique<pendingSignal>(std::move(*p));
  }

 private:
  uninstall::Launcher l_;
};

}  // namespace

std::shared_ptr<agent::Uninstaller> newUninstaller(const Context& ctx, const Logger& log) {
  // Without a service manager there is no service of the agent's to remove.
  if (!serviceManagerRunning()) return nullptr;
  auto exe = executablePath();
  if (!exe) {
    log.warn("el agente no se puede desinstalar solo: no se sabe cuál es su binario", {{"error", exe.error()}});
    return nullptr;
  }
  uninstall::Launcher l;
  l.Exe = *exe;
  l.Sys = serviceManager(false);
  l.Start = uninstall::startDetached;
  auto installed = l.Sys->Installed(ctx);
  if (!installed) {
    log.warn("el agente no se puede desinstalar solo: no se pudo ver su servicio", {{"error", installed.error()}});
    return nullptr;
  }
  if (!*installed) return nullptr;
  return std::make_shared<launcher>(std::move(l));
}

}  // namespace velmora::cmd
