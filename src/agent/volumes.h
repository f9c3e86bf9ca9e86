// The volume measurement of the heartbeat: one measurement at a time, on a
// task of its own, so that a hanging disk costs each heartbeat at most the
// time-out and never a second stuck query.
//
// Thread safety: used by the heartbeat task alone; the measurement task
// writes only into its one-slot queue.
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/types.h"
#include "base/sync.h"
#include "diskspace/diskspace.h"

namespace velmora::agent {

// A volume measurement still running when the heartbeat stopped waiting.
extern const Error errMeasureTimeout;

struct Settings;

class volumeMeter {
 public:
  // Reads the disk, the time-out and the logger from the settings.
  explicit volumeMeter(const Settings& settings) : settings_(settings) {}
  ~volumeMeter() { finish(Duration::zero()); }
  volumeMeter(const volumeMeter&) = delete;
  volumeMeter& operator=(const volumeMeter&) = delete;

  // The volumes for the next heartbeat; none when the measurement failed or
  // is still running (logged once per distinct error).
  std::vector<api::Volume> measure();
  // Waits up to `wait` for a measurement still running; a stuck one is left
  // to end on its own, since it holds only its own state.
  void finish(Duration wait);

 private:
  struct result {
    std::vector<diskspace::Volume> volumes;
    Error err;
  };
  result take();

  const Settings& settings_;
  std::string lastErr_;
  std::optional<OneSlot<result>> measuring_;
  std::thread task_;
};

}  // namespace velmora::agent
