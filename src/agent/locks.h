// Repository locks: a marker file lists the repositories a job is working
// on, so that stale restic locks left by a crash or a cut are removed at the
// next start, or at once when the API cancelled the job; the locks removed
// are reported by the heartbeat.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/types.h"
#include "base/error.h"

namespace velmora::agent {

// Runs the release of a held repository once, when the job ends.
class repositoryHold {
 public:
  repositoryHold() = default;
  explicit repositoryHold(std::function<void()> release) : release_(std::move(release)) {}
  repositoryHold(repositoryHold&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  repositoryHold& operator=(repositoryHold&&) = delete;
  ~repositoryHold() { release(); }
  void release() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }

 private:
  std::function<void()> release_;
};

// The locks removed and not yet reported, the newest 20 at most.
//
// Thread safety: job and heartbeat tasks meet under its own lock.
class removedLocksLog {
 public:
  // Appends one entry, keeping the newest 20.
  void note(api::RemovedLocks entry);
  // Takes every entry, oldest first.
  std::vector<api::RemovedLocks> take();
  // Gives back entries that could not be reported, before those noted since.
  void restore(std::vector<api::RemovedLocks> entries);

 private:
  std::mutex mu_;  // guards entries_
  std::vector<api::RemovedLocks> entries_;
};

// The lock marker's keys; a missing file is an empty list.
Result<std::vector<std::string>> loadPendingLocks(const std::string& stateDir);
// An empty list removes the file.
Error savePendingLocks(const std::string& stateDir, const std::vector<std::string>& keys);

}  // namespace velmora::agent
