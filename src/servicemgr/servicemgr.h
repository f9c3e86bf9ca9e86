// The service manager's side of service mode: whether the service manager
// started the process and, under systemd, the notifications a Type=notify
// service sends it (readiness, status lines, stopping, watchdog) over its
// datagram socket.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace velmora::servicemgr {

using Getenv = std::function<std::string(const std::string&)>;

// True when the service manager started this process as a service. systemd
// hands services both a notification socket and an invocation id (a stray
// NOTIFY_SOCKET in a console is not enough); on Windows the parent is
// services.exe in session 0 and getenv is not used. Failures count as no.
bool startedByServiceManager(const Getenv& getenv);

#ifndef _WIN32

// Sends notifications to the socket named by NOTIFY_SOCKET (a path, or an
// abstract name after "@").
//
// Thread safety: notify may be called from any thread.
class Notifier {
 public:
  // From the environment; an error when NOTIFY_SOCKET is missing or unusable.
  static Result<Notifier> fromEnvironment(const Getenv& getenv);

  // Sends one datagram of NAME=value lines ("READY=1", "STATUS=...").
  [[nodiscard]] Error notify(std::string_view state) const;
  // Half the watchdog time systemd set for this process (WATCHDOG_USEC, and
  // WATCHDOG_PID when given must be this process); none without a watchdog.
  std::optional<Duration> watchdogInterval() const { return watchdog_; }

 private:
  std::string address_;  // as NOTIFY_SOCKET gives it
  std::optional<Duration> watchdog_;
};

#endif

// A status line as one line: line ends become blanks.
std::string statusLine(std::string_view text);

}  // namespace velmora::servicemgr
