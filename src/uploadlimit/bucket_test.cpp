#include "uploadlimit/bucket.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "tests/support/virtualclock.h"

namespace velmora::uploadlimit {

struct BucketPeer {
  static Duration reserve(Bucket& b, Time t, int64_t n) {
    std::lock_guard l(b.mu_);
    return b.reserve(t, n).wait;
  }
  static double tokens(Bucket& b) {
    std::lock_guard l(b.mu_);
    return b.tokens_;
  }
};

namespace {

using namespace std::chrono_literals;
using Peer = BucketPeer;
using velmora::testing::VirtualClock;

// Runs Wait on its own thread; the result arrives on `result`.
class Waiter {
 public:
  Waiter(Bucket& b, const Context& ctx, int64_t n) {
    thread_ = std::thread([this, &b, ctx, n] {
      Error err = b.Wait(ctx, n);
      result_.trySend(err);
    });
  }
  ~Waiter() { thread_.join(); }
  // The error Wait returned, or none when it is still waiting after `d`.
  std::optional<Error> result(Duration d) { return result_.receiveFor(Context(), d); }
  // True when Wait returned without an error within `d`.
  bool released(Duration d) {
    auto r = result(d);
    return r && !*r;
  }

 private:
  OneSlot<Error> result_;
  std::thread thread_;
};

TEST(Bucket, UnlimitedRateNeverWaits) {
  VirtualClock clock;
  for (int64_t r : {int64_t{0}, int64_t{-5}}) {
    SCOPED_TRACE(r);
    Bucket b(r, clock.fn());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Peer::reserve(b, clock.now(), int64_t{1} << 40), 0ns);
    EXPECT_FALSE(b.Wait(Context(), int64_t{1} << 40));
    EXPECT_EQ(Peer::tokens(b), 0);
  }
}

TEST(Bucket, DebtIsPaidBeforeTheNextChunk) {
  VirtualClock clock;
  Bucket b(81920, clock.fn());
  // The first chunk goes at once and leaves its size as debt.
  EXPECT_EQ(Peer::reserve(b, clock.now(), 8192), 0ns);
  EXPECT_EQ(Peer::tokens(b), -8192);
  EXPECT_EQ(Peer::reserve(b, clock.now(), 8192), 100ms);
  // Half the debt is paid after half the time; waiting does not add debt.
  clock.advance(50ms);
  EXPECT_EQ(Peer::reserve(b, clock.now(), 8192), 50ms);
  clock.advance(50ms);
  EXPECT_EQ(Peer::reserve(b, clock.now(), 8192), 0ns);
  EXPECT_EQ(Peer::tokens(b), -8192);
}

TEST(Bucket, BalanceIsCappedAtATenthOfASecond) {
  VirtualClock clock;
  Bucket b(10000, clock.fn());
  EXPECT_EQ(Peer::reserve(b, clock.now(), 0), 0ns);  // the first use adds nothing
  EXPECT_EQ(Peer::tokens(b), 0);
  clock.advance(1h);
  EXPECT_EQ(Peer::reserve(b, clock.now(), 1500), 0ns);
  EXPECT_EQ(Peer::tokens(b), -500);  // 1000 saved, 1500 taken
}

TEST(Bucket, TinyDebtWaitsOneMicrosecond) {
  VirtualClock clock;
  Bucket b(int64_t{1} << 40, clock.fn());
  EXPECT_EQ(Peer::reserve(b, clock.now(), 3), 0ns);
  EXPECT_EQ(Peer::reserve(b, clock.now(), 3), 1us);
}

TEST(Bucket, SetRateCountsTheTimeSoFarAtTheOldRate) {
  VirtualClock clock;
  Bucket b(1000, clock.fn());
  EXPECT_EQ(Peer::reserve(b, clock.now(), 1000), 0ns);
  clock.advance(500ms);  // 500 of the 1000 paid at the old rate
  b.SetRate(2000);
  EXPECT_EQ(Peer::tokens(b), -500);
  EXPECT_EQ(Peer::reserve(b, clock.now(), 1), 250ms);
}

TEST(Bucket, SetRateCapsTheSavedBalance) {
  VirtualClock clock;
  Bucket b(100000, clock.fn());
  EXPECT_EQ(Peer::reserve(b, clock.now(), 0), 0ns);
  clock.advance(1s);
  b.SetRate(1000);
  EXPECT_EQ(Peer::tokens(b), 100);
}

TEST(Bucket, AWaiterGoesOnceItsDebtIsPaid) {
  VirtualClock clock;
  Bucket b(1000, clock.fn(), clock.sleeper());
  ASSERT_FALSE(b.Wait(Context(), 1000));
  Waiter w(b, Context(), 1);
  clock.settle(1);
  clock.advance(999ms);
  clock.settle(1);  // 1 ms of the debt is still owed
  EXPECT_FALSE(w.result(0s));
  clock.advance(1ms);
  EXPECT_TRUE(w.released(5s));
  EXPECT_EQ(Peer::tokens(b), -1);
}

TEST(Bucket, LoweringTheRateWakesAWaiterThatThenWaitsLonger) {
  VirtualClock clock;  // frozen: only a wake-up makes the waiter read it again
  Bucket b(1000, clock.fn(), clock.sleeper());
  ASSERT_FALSE(b.Wait(Context(), 1000));
  int before = clock.reads();
  Waiter w(b, Context(), 1);
  clock.settle(1);  // owes 1 s
  EXPECT_FALSE(w.result(0s));
  ASSERT_EQ(clock.reads(), before + 1);
  b.SetRate(10);
  ASSERT_TRUE(clock.waitReads(before + 3));  // SetRate's own read, then the waiter's
  clock.settle(1);
  EXPECT_EQ(clock.reads(), before + 3);
  EXPECT_FALSE(w.result(0s));
  EXPECT_EQ(Peer::reserve(b, clock.now(), 1), 100s);
  b.SetRate(0);  // releases the waiter
  EXPECT_TRUE(w.released(5s));
}

TEST(Bucket, UnlimitingReleasesEveryWaiter) {
  VirtualClock clock;
  Bucket b(1, clock.fn(), clock.sleeper());
  ASSERT_FALSE(b.Wait(Context(), 1 << 20));  // a debt of days
  std::vector<std::unique_ptr<Waiter>> ws;
  for (int i = 0; i < 4; ++i) ws.push_back(std::make_unique<Waiter>(b, Context(), 8192));
  clock.settle(4);
  EXPECT_FALSE(ws[0]->result(0s));
  b.SetRate(0);
  for (auto& w : ws) EXPECT_TRUE(w->released(5s));
  EXPECT_EQ(Peer::tokens(b), 0);
}

TEST(Bucket, CancelEndsAWait) {
  VirtualClock clock;
  Bucket b(1, clock.fn(), clock.sleeper());
  ASSERT_FALSE(b.Wait(Context(), 100));
  auto [ctx, cancel] = withCancel(Context());
  Waiter w(b, ctx, 1);
  clock.settle(1);
  EXPECT_FALSE(w.result(0s));
  cancel();
  auto err = w.result(5s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrCanceled));
}

TEST(Bucket, CanceledContextStillTakesBytesWhenNoWaitIsNeeded) {
  VirtualClock clock;
  Bucket b(1000, clock.fn());
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  EXPECT_TRUE(Is(b.Wait(ctx, 300), ErrCanceled));
  EXPECT_EQ(Peer::tokens(b), -300);
  EXPECT_TRUE(Is(b.Wait(ctx, 300), ErrCanceled));  // in debt: ends without waiting
  EXPECT_EQ(Peer::tokens(b), -300);
}

TEST(Bucket, RealClockPacesWaits) {
  Bucket b(1 << 20, {});  // 1 MiB/s: 8 KiB chunks owe about 8 ms each
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(b.Wait(Context(), 8192));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace velmora::uploadlimit
