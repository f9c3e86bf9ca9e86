/*
 * Keeps one run's running figures and sends them on as events. update and advance write the latest
 * figures and flag a change; take reads them under the same mutex, adds the speed and upload
 * estimates and clears the flag. The task started by reportProgress repeats take, progressEvent
 * and event until its context is cancelled.
 */
#include "agent/progress.h"

#include "agent/agent.h"
#include "agent/uploadlimiter.h"

namespace velmora::agent {

bool operator==(const restic::Progress& a, const restic::Progress& b) {
  return a.BytesDone == b.BytesDone && a.FilesDone == b.FilesDone && a.TotalBytes == b.TotalBytes &&
         a.TotalFiles == b.TotalFiles && a.TotalKnown == b.TotalKnown;
}

void progress::update(restic::Progress p) {
  std::lock_guard l(mu_);
  p.BytesDone += base_.BytesDone;
  p.FilesDone += base_.FilesDone;
  // Totals are cleared before the comparison below, so a report that differs only in its totals is
  // no change here.
  if (noTotal_) {
    p.TotalBytes = p.TotalFiles = 0;
    p.TotalKnown = false;
  }
  window_.add(clock(), p.BytesDone, p.TotalBytes, p.TotalKnown);
  if (!(p == latest_)) {
    latest_ = p;
    changed_ = true;
  }
}

// base_ is replaced, not added to, so p must cover all finished parts: after 100 and then 30
// bytes, the next call passes 130.
void progress::advance(const restic::Progress& p) {
  std::lock_guard l(mu_);
  base_ = p;
  if (!(p == latest_)) {
    latest_ = p;
    changed_ = true;
  }
}

progress::taken progress::take() {
  std::lock_guard l(mu_);
  Time now = clock();
  taken t;
  t.latest = latest_;
  t.est = window_.get(now, t.latest.BytesDone, t.latest.TotalBytes);
  // The counter runs with mu_ held, so it must not call back into this object.
  if (uploaded_) {
    int64_t sent = uploaded_();
    upload_.add(now, sent);
    t.est.upload.bytes = sent;
    t.est.upload.measured = true;
    if (auto sp = upload_.speed(now, sent)) {
      t.est.upload.bytesPerSecond = roundSpeed(sp->first);
      t.est.upload.hasSpeed = true;
    }
  }
  // An estimate can change without a new report. The comparison is with the previous take, so a
  // second caller would swallow changes meant for the reporting task.
  t.changed = changed_ || !(t.est == reported_);
  changed_ = false;
  reported_ = t.est;
  return t;
}

void progress::processed(api::RunResult& result) const {
  std::lock_guard l(mu_);
  // Figures still at their defaults leave the result's fields unset instead of zero.
  if (latest_ == restic::Progress{}) return;
  result.BytesProcessed = latest_.BytesDone;
  result.FilesProcessed = latest_.FilesDone;
}

restic::Progress progress::latest() const {
  std::lock_guard l(mu_);
  return latest_;
}

void progress::setUploaded(std::function<int64_t()> uploaded) {
  std::lock_guard l(mu_);
  uploaded_ = std::move(uploaded);
}

api::RunEvent progressEvent(const std::string& step, const progress::taken& t, bool noTotal,
                            const std::optional<uploadLimitNow>& limit) {
  api::RunEvent ev;
  ev.Step = step;
  ev.BytesProcessed = t.latest.BytesDone;
  ev.FilesProcessed = t.latest.FilesDone;
  if (!noTotal) {
    ev.TotalBytes = t.latest.TotalBytes;
    ev.TotalFiles = t.latest.TotalFiles;
  }
  if (t.est.hasSpeed) ev.BytesPerSecond = t.est.bytesPerSecond;
  if (t.est.hasRemaining) ev.SecondsRemaining = t.est.secondsRemaining;
  if (t.est.upload.measured) ev.BytesUploaded = t.est.upload.bytes;
  if (t.est.upload.hasSpeed) ev.UploadBytesPerSecond = t.est.upload.bytesPerSecond;
  if (limit) {
    ev.UploadLimitKiBps = limit->kiBps;
    ev.UploadLimitUntil = limit->until;
  }
  return ev;
}

// The task keeps a reference to p and the raw limiter pointer, so both must outlive the returned
// reporter.
progressReporter Agent::reportProgress(const Context& ctx, const std::string& runId, const std::string& step,
                                       progress& p, uploadLimiter* limiter, const Logger& log) {
  if (limiter) p.setUploaded(limiter->uploadedCounter());
  auto [taskCtx, cancel] = withCancel(ctx);
  std::thread task([this, taskCtx, runId, step, &p, limiter, log] {
    for (;;) {
      if (!sleep(taskCtx, ProgressInterval)) return;
      auto t = p.take();
      if (!t.changed) continue;
      std::optional<uploadLimitNow> limit;
      if (limiter) limit = uploadLimitNow{limiter->currentKiBps(), limiter->until()};
      api::RunEvent ev = progressEvent(step, t, p.noTotal(), limit);
      event(taskCtx, runId, ev, log);
    }
  });
  return progressReporter(cancel, std::move(task));
}

}  // namespace velmora::agent
