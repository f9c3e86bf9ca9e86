// Speed and remaining-time estimates from sliding windows of byte counts.
// Not thread safe: the run's progress guards them with its own mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "base/duration.h"
#include "base/timefmt.h"

namespace velmora::agent {

struct sample {
  Time at{};
  int64_t bytes = 0;
};

// At most one stored sample per second over `size`, plus one anchor at or
// before the window's start.
class window {
 public:
  explicit window(Duration size = Duration::zero()) : size_(size) {}
  void setSize(Duration size) { size_ = size; }
  void add(Time now, int64_t bytes);
  // Bytes per second since the oldest sample and the span it covers; none
  // with no samples or a span under 1 s.
  std::optional<std::pair<double, Duration>> speed(Time now, int64_t bytes);
  bool empty() const { return samples_.empty(); }
  const sample& newest() const { return samples_.back(); }

 private:
  void trim(Time now);
  Duration size_;
  std::deque<sample> samples_;
  sample last_;
};

struct upload {
  int64_t bytes = 0;
  bool measured = false;
  int64_t bytesPerSecond = 0;
  bool hasSpeed = false;
  bool operator==(const upload&) const = default;
};

struct estimate {
  int64_t bytesPerSecond = 0;
  bool hasSpeed = false;
  int64_t secondsRemaining = 0;
  bool hasRemaining = false;
  struct upload upload;
  bool operator==(const estimate&) const = default;
};

class estimator {
 public:
  void add(Time now, int64_t bytesDone, int64_t totalBytes, bool totalKnown);
  estimate get(Time now, int64_t bytesDone, int64_t totalBytes);

 private:
  window window_{std::chrono::seconds(60)};
  int64_t total_ = 0;
  std::optional<Time> totalSince_;
  bool totalKnown_ = false;
};

// Halves away from zero.
int64_t roundSpeed(double v);

}  // namespace velmora::agent
