/*
 * Exercises contexts from base/context.h, then Signal and OneSlot from base/sync.h, with real
 * threads and the real clock. Short sleeps set up the order of events, while the long limits, from
 * seconds to an hour, are there to be cut short by a cancellation or a nearer deadline. Tests that
 * start a thread join it before they end, since the threads share state with the test body.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

const Error errStop("parada pedida");

TEST(ContextTest, CancelReachesChildrenWithTheCause) {
  auto [root, cancelRoot] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(root);
  auto [grandchild, cancelGrandchild] = withTimeout(child, 1h);
  EXPECT_FALSE(grandchild.done());
  EXPECT_FALSE(grandchild.err());

  // Propagation runs inside this call, on this thread, so the checks below need no waiting. The
  // grandchild's hour has not passed, hence ErrCanceled and not a deadline error.
  cancelRoot(errStop);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(Is(grandchild.err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.cause(), errStop));
  // Later cancellations change nothing.
  cancelChild(Error("otra"));
  EXPECT_TRUE(Is(child.cause(), errStop));
}

TEST(ContextTest, CancellingAChildLeavesTheParentLive) {
  auto [root, cancelRoot] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(root);
  cancelChild();
  EXPECT_TRUE(child.done());
  // No cause was given, so cause() falls back to the error itself.
  EXPECT_TRUE(Is(child.cause(), ErrCanceled));
  EXPECT_FALSE(root.done());
  // A child of an ended context starts ended.
  cancelRoot();
  auto [late, cancelLate] = withCancel(root);
  EXPECT_TRUE(late.done());
}

TEST(ContextTest, DeadlineEndsWithItsCause) {
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms, errStop);
  ASSERT_TRUE(ctx.deadline().has_value());
  // Returns true after about 20ms, when the timer ends the context; 5s is only the upper limit.
  EXPECT_TRUE(ctx.waitFor(5s));
  EXPECT_TRUE(Is(ctx.err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(ctx.cause(), errStop));
  // A negative timeout puts the deadline in the past, so the context is ended before withTimeout
  // returns.
  auto [past, cancelPast] = withTimeout(Context::background(), -1s);
  EXPECT_TRUE(past.done());
  EXPECT_TRUE(Is(past.cause(), ErrDeadlineExceeded));
}

// A parent cancelled on another thread while a child with a deadline is
// being made: the child ends cancelled either way (the thread sanitizer saw
// the child's state read without its lock here).
TEST(ContextTest, ADeadlineChildOfAParentCancelledMeanwhileEndsCancelled) {
  // Repeating lets the cancellation land at different moments: before the child registers with its
  // parent, just after, or once its timer runs.
  for (int i = 0; i < 200; i++) {
    auto [parent, cancel] = withCancel(Context::background());
    std::thread t([cancel = cancel] { cancel(); });
    auto [child, stop] = withTimeout(parent, std::chrono::hours(1));
    t.join();
    ASSERT_TRUE(child.done()) << i;
    EXPECT_TRUE(Is(child.err(), ErrCanceled)) << i;
    stop();
  }
}

TEST(ContextTest, WithoutCancelIgnoresTheParent) {
  auto [root, cancel] = withCancel(Context::background());
  Context detached = withoutCancel(root);
  cancel();
  EXPECT_FALSE(detached.done());
}

TEST(ContextTest, CallbacksRunOnceAndCanBeWithdrawn) {
  auto [ctx, cancel] = withCancel(Context::background());
  int ran = 0, withdrawn = 0;
  auto reg = ctx.onCancel([&] { ran++; });
  {
    // Leaving this scope destroys the registration, which withdraws the callback before the
    // cancellation.
    auto gone = ctx.onCancel([&] { withdrawn++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(withdrawn, 0);
  // Registered after the end: runs at once.
  auto late = ctx.onCancel([&] { ran++; });
  EXPECT_EQ(ran, 2);
}

TEST(ContextTest, WithdrawingWaitsForARunningCallback) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<bool> started{false}, finished{false};
  // Held by pointer so that the test can destroy the registration at a chosen moment.
  auto reg = std::make_unique<CancelRegistration>(ctx.onCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread t([&, c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  // The callback has started by now, so destroying the registration must block until its 50ms
  // sleep is over. Done any earlier, it would simply withdraw the callback and finished would stay
  // false.
  reg.reset();
  EXPECT_TRUE(finished);
  t.join();
}

TEST(ContextTest, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = withCancel(Context::background());
  EXPECT_TRUE(sleep(ctx, 1ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleep(ctx, 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  t.join();
  // A zero duration doesn't wait; it only tells whether the context is still live.
  EXPECT_FALSE(sleep(ctx, 0s));
}

TEST(SyncTest, SignalWakesWaitersAndContextsEndWaits) {
  Signal s;
  auto [ctx, cancel] = withCancel(Context::background());
  EXPECT_EQ(s.waitFor(ctx, 1ms), Wake::Timeout);
  // The thread fires its own copy of s, so this also checks that copies share one state.
  std::thread t([s] {
    std::this_thread::sleep_for(10ms);
    s.fire();
  });
  EXPECT_TRUE(s.wait(ctx));
  t.join();
  EXPECT_TRUE(s.fired());

  Signal never;
  std::thread c([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_FALSE(never.wait(ctx));
  c.join();
}

TEST(SyncTest, OneSlotHoldsOneValue) {
  OneSlot<int> q;
  EXPECT_TRUE(q.trySend(1));
  // A full slot refuses the second value and keeps the first, as the next receive shows.
  EXPECT_FALSE(q.trySend(2));
  EXPECT_EQ(q.tryReceive(), 1);
  EXPECT_EQ(q.tryReceive(), std::nullopt);
  EXPECT_EQ(q.receiveFor(Context::background(), 1ms), std::nullopt);
  std::thread t([q] { q.trySend(3); });
  // Works whether the send comes before or after the receive starts waiting.
  EXPECT_EQ(q.receive(Context::background()), 3);
  t.join();
}

}  // namespace
}  // namespace velmora
