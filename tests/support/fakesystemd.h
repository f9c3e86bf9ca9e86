// Plays systemd's side of a Type=notify service for a test: the datagram
// socket named by NOTIFY_SOCKET, and the environment that makes the started
// agent take itself for a service.
#pragma once

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/fd.h"

namespace velmora::testing {

// Thread safety: one test thread uses it.
class FakeSystemd {
 public:
  // Binds <dir>/notify; dir must exist.
  explicit FakeSystemd(const std::string& dir);

  // NOTIFY_SOCKET and INVOCATION_ID, for AgentSetup::env.
  std::vector<std::string> env() const;
  // Waits for a notification holding the line `line` ("READY=1"); every
  // notification received so far is kept.
  bool waitFor(const std::string& line, Duration timeout);
  // The notifications received so far, oldest first.
  const std::vector<std::string>& received();
  // Waits until no notification holding `line` has come for longer than
  // `gap` (a watchdog of that time fires); false when they kept coming for
  // `timeout`. The gap is counted from the latest one, or from this call.
  bool waitForSilence(const std::string& line, Duration gap, Duration timeout);

 private:
  void receive(Duration timeout);
  static bool holds(const std::string& msg, const std::string& line);

  std::string path_;
  Fd sock_;
  std::vector<std::string> received_;
  std::vector<std::chrono::steady_clock::time_point> arrived_;  // one per notification
};

}  // namespace velmora::testing
