/*
 * Turns timed byte counts into a speed and a remaining time. The estimator feeds each count to its
 * window, which keeps spaced samples, and asks it for the average since the oldest one. A
 * remaining time needs more: a total that is marked final or has not changed for 20 s, and samples
 * spanning 20 s unless the work is done.
 */
#include "agent/estimate.h"

#include <cmath>

namespace velmora::agent {

using namespace std::chrono_literals;

namespace {
constexpr Duration kMinSpacing = 1s;
constexpr Duration kMinSpeedSpan = 1s;
constexpr Duration kMinRemainingSpan = 20s;
constexpr Duration kTotalSettles = 20s;
constexpr int64_t kMaxRemaining = 31536000;  // 365 days
}  // namespace

int64_t roundSpeed(double v) { return static_cast<int64_t>(std::round(v)); }

void window::add(Time now, int64_t bytes) {
  last_ = {now, bytes};
  // Counts under 1 s after the last stored sample survive only in last_, which trim falls back to
  // after silence.
  if (!samples_.empty() && now - samples_.back().at < kMinSpacing) return;
  samples_.push_back(last_);
  trim(now);
}

void window::trim(Time now) {
  Time cutoff = now - size_;
  while (samples_.size() >= 2 && samples_[1].at <= cutoff) samples_.pop_front();
  // Nothing new within the window: only the last value is left to measure from.
  if (!samples_.empty() && last_.at <= cutoff) samples_.assign(1, last_);
}

std::optional<std::pair<double, Duration>> window::speed(Time now, int64_t bytes) {
  trim(now);
  if (samples_.empty()) return std::nullopt;
  Duration span = now - samples_.front().at;
  if (span < kMinSpeedSpan) return std::nullopt;
  double secs = std::chrono::duration<double>(span).count();
  return std::pair{static_cast<double>(bytes - samples_.front().bytes) / secs, span};
}

void estimator::add(Time now, int64_t bytesDone, int64_t totalBytes, bool totalKnown) {
  // A count below the newest stored sample resets everything, including the total's final mark.
  if (!window_.empty() && bytesDone < window_.newest().bytes) *this = estimator();
  if (totalBytes != total_ || !totalSince_) {
    total_ = totalBytes;
    totalSince_ = now;
  }
  totalKnown_ = totalKnown_ || totalKnown;
  window_.add(now, bytesDone);
}

estimate estimator::get(Time now, int64_t bytesDone, int64_t totalBytes) {
  estimate e;
  auto sp = window_.speed(now, bytesDone);
  if (!sp) return e;
  auto [speed, span] = *sp;
  e.bytesPerSecond = roundSpeed(speed);
  e.hasSpeed = true;
  bool trusted = total_ > 0 && (totalKnown_ || (totalSince_ && now - *totalSince_ >= kTotalSettles));
  if (trusted && bytesDone >= totalBytes) {
    e.secondsRemaining = 0;
    e.hasRemaining = true;
  } else if (e.bytesPerSecond > 0 && span >= kMinRemainingSpan && trusted) {
    double remaining = static_cast<double>(std::max<int64_t>(totalBytes - bytesDone, 0));
    // At 3 B/s with 40 bytes left, 13.3 becomes 14 s.
    double secs = std::ceil(remaining / speed);
    e.secondsRemaining = secs >= static_cast<double>(kMaxRemaining) ? kMaxRemaining : static_cast<int64_t>(secs);
    e.hasRemaining = true;
  }
  return e;
}

}  // namespace velmora::agent
