// A settable clock for the tests of this module.
#pragma once

#include <atomic>

#include "uploadlimit/bucket.h"

namespace velmora::uploadlimit {

class TestClock {
 public:
  explicit TestClock(Time start = Time(std::chrono::hours(24 * 365 * 50))) : ns_(start.time_since_epoch().count()) {}
  Time now() const { return Time(Duration(ns_.load())); }
  void set(Time t) { ns_ = t.time_since_epoch().count(); }
  void advance(Duration d) { ns_ += d.count(); }
  int reads() const { return reads_.load(); }
  // The clock function; counts its calls.
  Clock fn() {
    return [this] {
      ++reads_;
      return now();
    };
  }

 private:
  std::atomic<int64_t> ns_;
  std::atomic<int> reads_{0};
};

}  // namespace velmora::uploadlimit
