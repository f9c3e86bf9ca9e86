#include "tests/support/virtualclock.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// A task that sleeps on the clock until it is stopped.
class Sleeper {
 public:
  Sleeper(VirtualClock& clock, Duration every, int times) {
    auto [ctx, cancel] = withCancel(Context());
    cancel_ = cancel;
    thread_ = std::thread([this, &clock, ctx = ctx, every, times] {
      for (int i = 0; i < times && clock.sleep(ctx, every); ++i) {
        std::lock_guard l(mu_);
        woke_.push_back(clock.elapsed());
      }
    });
  }
  ~Sleeper() {
    cancel_();
    join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<int64_t> woke() const {
    std::lock_guard l(mu_);
    return woke_;
  }
  void cancel() { cancel_(); }

 private:
  Canceler cancel_;
  mutable std::mutex mu_;
  std::vector<int64_t> woke_;
  std::thread thread_;
};

TEST(VirtualClock, SleepersWakeWhenTheTimeReachesThemAndNotBefore) {
  VirtualClock clock;
  Sleeper s(clock, 10s, 1);
  clock.settle(1);
  clock.advance(10s - 1ns);
  clock.settle(1);  // still asleep: its wake-up is 1 ns away
  EXPECT_TRUE(s.woke().empty());
  clock.advance(1ns);
  s.join();  // its only sleep is over
  EXPECT_EQ(s.woke(), std::vector<int64_t>{10});
}

TEST(VirtualClock, AdvanceToStepsThroughEveryWakeUp) {
  VirtualClock clock;
  Sleeper s(clock, 10s, 100);
  clock.settle(1);
  clock.advanceTo(35, 1);
  EXPECT_EQ(s.woke(), (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(clock.elapsed(), 35);
  // A jump wakes a sleeper once, at the time it lands on.
  clock.set(clock.now() + 1h);
  clock.settle(1);
  EXPECT_EQ(s.woke().back(), 3635);
}

TEST(VirtualClock, AnEndedContextEndsTheSleep) {
  VirtualClock clock;
  Sleeper s(clock, 1h, 1);
  clock.settle(1);
  s.cancel();
  clock.settle(0);
  EXPECT_TRUE(s.woke().empty());
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  EXPECT_FALSE(clock.sleep(ctx, 1s));  // ended before: returns at once
}

TEST(VirtualClock, CountsTheReadsOfItsFunction) {
  VirtualClock clock(Time(std::chrono::hours(1)));
  auto now = clock.fn();
  EXPECT_EQ(now(), Time(std::chrono::hours(1)));
  clock.now();  // the test's own reads are not counted
  EXPECT_EQ(clock.reads(), 1);
  std::thread reader([&] { now(), now(); });
  EXPECT_TRUE(clock.waitReads(3));
  reader.join();
  EXPECT_EQ(clock.reads(), 3);
}

}  // namespace
}  // namespace velmora::testing
