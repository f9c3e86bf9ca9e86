// Virtual time for tests: the one clock that components given a clock
// function and a sleeper run on. Nothing waits a real interval; a test moves
// the time and, where tasks sleep on the clock, waits until they have gone
// back to sleep, which is how "nothing happened" is shown.
//
// Thread safety: every method may be called from any thread. The clock must
// outlive the components that read it or sleep on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "base/context.h"
#include "base/timefmt.h"

namespace velmora::testing {

class VirtualClock {
 public:
  // Late 2025 by default: a plausible date for the times the code formats.
  explicit VirtualClock(Time start = Time(std::chrono::hours(24 * 365 * 56)));
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  Time now() const;
  // Whole seconds since the start, for readable expectations.
  int64_t elapsed() const;

  // The clock as a function value, for a component's `now`. Its calls are
  // counted: a task that has read the clock is past that point.
  std::function<Time()> fn();
  int reads() const;
  // Waits until the clock function has been called n times in all; false
  // (and a test failure) when that takes more than 10 s.
  bool waitReads(int n) const;

  // Move the time at once; sleepers whose time has come wake up, nobody is
  // waited for. For tests that drive a component by hand.
  void set(Time t);
  void advance(Duration d);

  // A pause on this clock: returns true once the time reaches now + d
  // (moved by the test), false as soon as ctx ends.
  bool sleep(const Context& ctx, Duration d);
  // sleep as a function value, for a component's sleeper.
  std::function<bool(const Context&, Duration)> sleeper();

  // Waits until exactly `sleepers` tasks sleep on the clock with their
  // wake-ups in the future (tasks blocked elsewhere are not counted).
  void settle(size_t sleepers);
  // Moves to start + seconds, one wake-up at a time; after each wake-up waits
  // until `sleepers` tasks sleep again with their wake-ups in the future.
  void advanceTo(int64_t seconds, size_t sleepers);

 private:
  bool nothingDue() const;              // mu_ held
  bool settled(size_t sleepers) const;  // mu_ held

  const Time start_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_:
  Time now_;
  std::multiset<Time> deadlines_;
  int reads_ = 0;
};

}  // namespace velmora::testing
