/*
 * Keeps a time that moves when a test says so, and lets threads sleep on it. A sleeper enters its
 * wake-up time in deadlines_, waits on cv_ and removes the entry once awake; settle and advanceTo
 * watch that set to learn who is asleep. One mutex and one condition variable serve sleepers,
 * clock readers and the waiting test, so changes to the time, the read count or the set notify all
 * waiters.
 */
#include "tests/support/virtualclock.h"

#include <gtest/gtest.h>

namespace velmora::testing {

namespace {

using namespace std::chrono_literals;

// How long a test waits for tasks to reach the state it expects.
constexpr auto kPatience = 10s;

}  // namespace

VirtualClock::VirtualClock(Time start) : start_(start), now_(start) {}

Time VirtualClock::now() const {
  std::lock_guard l(mu_);
  return now_;
}

int64_t VirtualClock::elapsed() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now() - start_).count();
}

std::function<Time()> VirtualClock::fn() {
  return [this] {
    std::lock_guard l(mu_);
    ++reads_;
    cv_.notify_all();
    return now_;
  };
}

int VirtualClock::reads() const {
  std::lock_guard l(mu_);
  return reads_;
}

bool VirtualClock::waitReads(int n) const {
  std::unique_lock l(mu_);
  if (cv_.wait_for(l, kPatience, [&] { return reads_ >= n; })) return true;
  ADD_FAILURE() << reads_ << " reads of the clock, want " << n;
  return false;
}

void VirtualClock::set(Time t) {
  std::lock_guard l(mu_);
  now_ = t;
  cv_.notify_all();
}

void VirtualClock::advance(Duration d) {
  std::lock_guard l(mu_);
  now_ += d;
  cv_.notify_all();
}

bool VirtualClock::sleep(const Context& ctx, Duration d) {
  // The callback takes mu_ so that its notification cannot fall between a sleeper's check of
  // ctx.done() and its blocking, where it would be lost. reg is declared before the lock, so mu_
  // is already released when reg is destroyed.
  auto reg = ctx.onCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  Time until = now_ + d;
  auto it = deadlines_.insert(until);
  cv_.notify_all();
  cv_.wait(l, [&] { return now_ >= until || ctx.done(); });
  // Erasing by iterator removes this sleeper's entry alone; erasing by value would also drop
  // others due at the same time.
  deadlines_.erase(it);
  cv_.notify_all();
  // If the time has come and ctx has ended too, the result is false.
  return !ctx.done();
}

std::function<bool(const Context&, Duration)> VirtualClock::sleeper() {
  return [this](const Context& ctx, Duration d) { return sleep(ctx, d); };
}

// An entry at or before now_ belongs to a sleeper that is due but has not yet run to remove it.
bool VirtualClock::nothingDue() const { return deadlines_.empty() || *deadlines_.begin() > now_; }

bool VirtualClock::settled(size_t sleepers) const { return deadlines_.size() == sleepers && nothingDue(); }

void VirtualClock::settle(size_t sleepers) {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, kPatience, [&] { return settled(sleepers); }))
    ADD_FAILURE() << deadlines_.size() << " sleepers, want " << sleepers;
}

void VirtualClock::advanceTo(int64_t seconds, size_t sleepers) {
  Time to = start_ + std::chrono::seconds(seconds);
  std::unique_lock l(mu_);
  // With one sleeper pausing 10 s at a time and a target of 35, the time stops at 10, 20 and 30,
  // waiting after each for the sleeper to return. The next entry, 40, lies past the target, so the
  // time ends at 35.
  for (bool woke = false;; woke = true) {
    // Before the first wake-up only the sleepers already due must be gone.
    bool ok = cv_.wait_for(l, kPatience, [&] { return woke ? settled(sleepers) : nothingDue(); });
    if (!ok) {
      ADD_FAILURE() << "at " << std::chrono::duration_cast<std::chrono::seconds>(now_ - start_).count()
                    << "s: " << deadlines_.size() << " sleepers, want " << sleepers;
      return;
    }
    if (deadlines_.empty() || *deadlines_.begin() > to) {
      // max keeps the time from going back when the target has already passed.
      now_ = std::max(now_, to);
      return;
    }
    now_ = *deadlines_.begin();
    cv_.notify_all();
  }
}

}  // namespace velmora::testing
