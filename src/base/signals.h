// Cancels a context when the process receives SIGINT, SIGTERM or SIGHUP; on
// Windows, a console interrupt (Ctrl+C, Ctrl+Break) or termination event
// (console closed, logoff, shutdown).
#pragma once

#include <thread>

#include "base/context.h"

namespace velmora {

// Create it before any other thread so every thread inherits the blocked
// signals; they are delivered to its watcher thread only. Destroying it stops
// the watcher and restores the signal mask. On Windows one console handler
// serves the process: only one StopSignals may exist at a time.
class StopSignals {
 public:
  explicit StopSignals(Canceler cancel);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
#ifdef _WIN32
  Canceler cancel_;
#endif
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::thread watcher_;
  bool restoreMask_ = false;
};

}  // namespace velmora
