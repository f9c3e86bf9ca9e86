// The service handler of Windows service mode, apart from the service
// control manager: it runs `run` on a thread of its own, answers the control
// requests the dispatcher hands it and says how the service ends. The Win32
// glue (service_windows.cpp) feeds it requests and sends its status reports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/logger.h"
#include "cmd/agent/config.h"

namespace velmora::cmd {

enum class ServiceControl { Stop, Shutdown, Interrogate, Other };
// Running accepts Stop and Shutdown; the pending states accept nothing.
enum class ServiceState { StartPending, Running, StopPending };

// How Execute ended: the code the service reports when it stops, either a
// Win32 code or, when serviceSpecific, one of the service's own.
struct ServiceExit {
  bool serviceSpecific = false;
  uint32_t code = 0;
  bool operator==(const ServiceExit&) const = default;
};

// The requests of the dispatcher's handler and the end of `run`, in the
// order they came.
//
// Thread safety: every method may be called from any thread.
class ServiceInbox {
 public:
  void push(ServiceControl c);
  void ended(Error err);

  struct Event {
    std::optional<ServiceControl> control;  // none: run ended with err
    Error err;
  };
  // The next event; none when nothing came within `wait`.
  std::optional<Event> next(Duration wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceControl> controls_;
  std::optional<Error> ended_;
};

using RunFunction = std::function<Error(const Context&, const config&, const Logger&)>;

struct service {
  config cfg;
  Logger log;
  RunFunction run;
  // Ends the process at once with the code (after an update, or a failure);
  // in tests it returns, and Execute then returns that code.
  std::function<void(int code)> exitProcess;
  // While a stop waits for run, the stop-pending report is repeated this
  // often, so the service control manager sees it is still going.
  Duration stopReportEvery = std::chrono::seconds(10);

  // report is called on the calling thread.
  ServiceExit Execute(ServiceInbox& requests, const std::function<void(ServiceState)>& report) const;
};

}  // namespace velmora::cmd
