#include <windows.h>

#include <mutex>

#include "base/signals.h"

namespace velmora {
namespace {

// The console handler is a plain function called on a thread of the system's:
// it reaches the StopSignals in place through this slot.
std::mutex activeMu;
Canceler* active = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(activeMu);
      if (!active) return FALSE;
      (*active)();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

StopSignals::StopSignals(Canceler cancel) : cancel_(std::move(cancel)) {
  {
    std::lock_guard lock(activeMu);
    active = &cancel_;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(activeMu);
  active = nullptr;
}

}  // namespace velmora
