// Progress of one run: the latest figures restic reported, the speed and
// remaining-time estimates, the upload measured through the job's proxy, and
// the task that sends them to the API at the progress interval.
//
// Thread safety: update runs on restic's output reader, take on the
// reporting task, advance and processed on the job's task; one mutex
// serialises them.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "agent/estimate.h"
#include "api/types.h"
#include "base/context.h"
#include "restic/restic.h"

namespace velmora::agent {

class progress {
 public:
  // noTotal: totals are never reported nor used (a database backup).
  explicit progress(std::function<Time()> now = {}, bool noTotal = false) : now_(std::move(now)), noTotal_(noTotal) {}

  // restic's OnProgress.
  void update(restic::Progress p);
  // Starts a new part of a multi-part run: later reports add to these figures.
  void advance(const restic::Progress& p);

  struct taken {
    restic::Progress latest;
    estimate est;
    bool changed = false;
  };
  taken take();
  // bytesProcessed and filesProcessed from the latest figures, when any.
  void processed(api::RunResult& result) const;
  // The latest figures, parts before this one included.
  restic::Progress latest() const;
  Time clock() const { return now_ ? now_() : systemNow(); }
  bool noTotal() const { return noTotal_; }
  // Total bytes sent so far through the job's proxy.
  void setUploaded(std::function<int64_t()> uploaded);

 private:
  std::function<Time()> now_;
  const bool noTotal_;
  mutable std::mutex mu_;  // guards everything below
  restic::Progress latest_;
  bool changed_ = false;
  restic::Progress base_;
  estimator window_;
  std::function<int64_t()> uploaded_;
  window upload_{std::chrono::seconds(30)};
  estimate reported_;
};

bool operator==(const restic::Progress& a, const restic::Progress& b);

// The upload limit in force when a run's uploads are limited.
struct uploadLimitNow {
  std::optional<int> kiBps;
  std::optional<Time> until;
};

// The progress event of figures taken from a run's progress: totals unless
// noTotal, the estimates that exist, and the limit when there is one.
api::RunEvent progressEvent(const std::string& step, const progress::taken& t, bool noTotal,
                            const std::optional<uploadLimitNow>& limit);

// The reporting task of one run; stop (or destruction) ends it and waits, so
// no event follows.
class progressReporter {
 public:
  progressReporter() = default;
  progressReporter(Canceler cancel, std::thread task) : cancel_(std::move(cancel)), task_(std::move(task)) {}
  progressReporter(progressReporter&&) = default;
  progressReporter& operator=(progressReporter&& o) noexcept {
    stop();
    cancel_ = std::move(o.cancel_);
    task_ = std::move(o.task_);
    return *this;
  }
  ~progressReporter() { stop(); }
  void stop() {
    cancel_();
    if (task_.joinable()) task_.join();
  }

 private:
  Canceler cancel_;
  std::thread task_;
};

}  // namespace velmora::agent
