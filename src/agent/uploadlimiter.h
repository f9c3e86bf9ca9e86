// The upload limit of one job: a throttling limiter when the job runs under
// a weekly schedule, otherwise optionally a measuring proxy, otherwise
// nothing (restic goes straight out, with its own rate option when the job
// has a fixed limit).
//
// Thread safety: enter/currentStep meet under one mutex; the limiter and the
// proxy are safe for concurrent use. close runs once, on the job's task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/types.h"
#include "restic/restic.h"
#include "uploadlimit/limiter.h"
#include "uploadlimit/proxy.h"

namespace velmora::agent {

class uploadLimiter {
 public:
  explicit uploadLimiter(int fixed) : fixed_(fixed) {}
  ~uploadLimiter() { close(); }
  uploadLimiter(const uploadLimiter&) = delete;
  uploadLimiter& operator=(const uploadLimiter&) = delete;

  // Records the job's step; the event to send for it (the current limit and
  // its end when a schedule applies).
  api::RunEvent enter(const std::string& step);
  std::string currentStep() const;
  // Routes restic through the local proxy, when there is one.
  restic::Repository through(restic::Repository repo) const;
  // When the scheduled rate changes next; none without a schedule.
  std::optional<Time> until() const;
  // The rate that applies now, only under a schedule.
  std::optional<int> currentKiBps() const;
  // For restic's own rate option: never combined with a schedule.
  int flagKiBps() const { return hasLimiter() ? 0 : fixed_; }
  // Bytes sent through the proxy so far; none without a proxy.
  std::function<int64_t()> uploadedCounter() const;
  void close();

  // Set once by limitUpload, before the job uses the limiter.
  void setLimiter(std::unique_ptr<uploadlimit::Limiter> l);
  void setMeter(std::unique_ptr<uploadlimit::Proxy> m);
  bool hasLimiter() const;
  bool hasMeter() const;

 private:
  uploadlimit::Limiter* limiter() const;
  uploadlimit::Proxy* meter() const;

  const int fixed_;
  mutable std::mutex mu_;  // guards the fields below
  std::string step_;
  // The schedule follower reads these from its own thread.
  std::unique_ptr<uploadlimit::Limiter> limiter_;
  std::unique_ptr<uploadlimit::Proxy> meter_;
};

// "sin límite", or "%d KiB/s" followed by its origin in parentheses.
std::string uploadLimit(const api::Job& job);
// "%d KiB/s", or "sin límite" for 0 or less.
std::string rateText(int kibps);

}  // namespace velmora::agent
