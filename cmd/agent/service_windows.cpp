// Service mode on Windows: the log goes to the rotating file in the state
// folder and the service control dispatcher runs the service handler, which
// runs the agent on a thread of its own and answers Stop, Shutdown and
// Interrogate.
#include <windows.h>

#include <atomic>
#include <memory>

#include "base/oserror.h"
#include "base/wide.h"
#include "cmd/agent/commands.h"
#include "cmd/agent/service.h"
#include "cmd/agent/service_handler.h"
#include "logfile/logfile.h"
#include "uninstall/scm.h"

namespace velmora::cmd {

namespace {

// The dispatcher's table needs the name where it stays.
const std::wstring& serviceName() {
  static const std::wstring name = widen(uninstall::kServiceName);
  return name;
}

// How long the control manager is told to wait for the next report of a
// pending state (a stop repeats its report more often than this).
constexpr DWORD kWaitHint = 30000;

// What the dispatcher's callbacks reach: ServiceMain gets no context of its
// own, so the one service of the process is found through `current`.
struct dispatch {
  const service* svc = nullptr;
  ServiceInbox inbox;
  SERVICE_STATUS_HANDLE handle = nullptr;
  DWORD checkPoint = 0;  // ServiceMain's thread only
  Error failed;          // why ServiceMain could not run the handler
};
std::atomic<dispatch*> current{nullptr};

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* d = static_cast<dispatch*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      d->inbox.push(ServiceControl::Stop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      d->inbox.push(ServiceControl::Shutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      d->inbox.push(ServiceControl::Interrogate);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void report(dispatch& d, ServiceState state) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  switch (state) {
    case ServiceState::StartPending:
      st.dwCurrentState = SERVICE_START_PENDING;
      break;
    case ServiceState::Running:
      st.dwCurrentState = SERVICE_RUNNING;
      st.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
      break;
    case ServiceState::StopPending:
      st.dwCurrentState = SERVICE_STOP_PENDING;
      break;
  }
  if (state != ServiceState::Running) {
    st.dwCheckPoint = ++d.checkPoint;
    st.dwWaitHint = kWaitHint;
  }
  SetServiceStatus(d.handle, &st);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  dispatch* d = current.load();
  d->handle = RegisterServiceCtrlHandlerExW(serviceName().c_str(), handler, d);
  if (!d->handle) {
    d->failed = winError("RegisterServiceCtrlHandlerEx", uninstall::kServiceName, GetLastError());
    return;
  }
  ServiceExit end = d->svc->Execute(d->inbox, [d](ServiceState s) { report(*d, s); });
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = SERVICE_STOPPED;
  st.dwWin32ExitCode = end.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : end.code;
  st.dwServiceSpecificExitCode = end.serviceSpecific ? end.code : 0;
  SetServiceStatus(d->handle, &st);
}

}  // namespace

int runService(const config& cfg) {
  auto file = openServiceLog(cfg);
  if (!file) return 1;
  std::shared_ptr<logfile::File> sink = *file;
  Logger log(sink);
  service svc{cfg, log, cmd::run, [sink](int code) {
                (void)sink->Close();
                ExitProcess(static_cast<UINT>(code));
              }};
  dispatch d;
  d.svc = &svc;
  current = &d;
  // The table wants a name it may not change; a service of its own process
  // answers to the one it was started under.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(serviceName().c_str()), serviceMain}, {nullptr, nullptr}};
  int code = 0;
  if (!StartServiceCtrlDispatcherW(table)) {
    log.error("no se pudo correr como servicio",
              {{"error", winError("StartServiceCtrlDispatcher", uninstall::kServiceName, GetLastError())}});
    code = 1;
  } else if (d.failed) {
    log.error("no se pudo correr como servicio", {{"error", d.failed}});
    code = 1;
  }
  current = nullptr;
  (void)sink->Close();
  return code;
}

}  // namespace velmora::cmd
