#include <windows.h>

#include <memory>

#include "base/format.h"
#include "base/oserror.h"
#include "base/wide.h"
#include "uninstall/scm.h"

namespace velmora::uninstall {

namespace {

using namespace std::chrono_literals;

struct ScCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScCloser>;

Result<ScHandle> openManager() {
  ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!m) return fail(winError("OpenSCManagerW", "", GetLastError()));
  return m;
}

}  // namespace

Result<bool> SCM::Installed(const Context&) {
  auto m = openManager();
  if (!m) return fail(m.error());
  ScHandle s(OpenServiceW(m->get(), widen(Name).c_str(), SERVICE_QUERY_STATUS));
  if (s) return true;
  if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return false;
  return fail(winError("OpenServiceW", Name, GetLastError()));
}

Error SCM::Remove(const Context& ctx) {
  auto m = openManager();
  if (!m) return m.error();
  ScHandle s(OpenServiceW(m->get(), widen(Name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!s) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return {};
    return winError("OpenServiceW", Name, GetLastError());
  }
  SERVICE_STATUS st{};
  // Not running, or already on its way down: either way, wait for the stop.
  if (!ControlService(s.get(), SERVICE_CONTROL_STOP, &st) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE &&
      GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
    return errorf("frenando el servicio: %w", winError("ControlService", Name, GetLastError()));
  const Duration limit = StopTimeout != Duration::zero() ? StopTimeout : Duration(2min);
  const Duration every = PollEvery != Duration::zero() ? PollEvery : Duration(500ms);
  for (Duration waited{};; waited += every) {
    if (!QueryServiceStatus(s.get(), &st))
      return errorf("consultando el servicio: %w", winError("QueryServiceStatus", Name, GetLastError()));
    if (st.dwCurrentState == SERVICE_STOPPED) break;
    if (waited >= limit) return errStopTimeout;
    if (!sleep(ctx, every)) return ctx.err();
  }
  if (!DeleteService(s.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
    return errorf("borrando el servicio: %w", winError("DeleteService", Name, GetLastError()));
  return {};
}

}  // namespace velmora::uninstall
