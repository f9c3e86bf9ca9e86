// Fire-once signals and one-slot queues. Both are shared handles: copies
// refer to the same signal or queue. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace velmora {

enum class Wake { Ready, Timeout, Canceled };

class Signal {
 public:
  Signal() : s_(std::make_shared<State>()) {}
  void fire() const {
    {
      std::lock_guard l(s_->mu);
      s_->fired = true;
    }
    s_->cv.notify_all();
  }
  bool fired() const {
    std::lock_guard l(s_->mu);
    return s_->fired;
  }
  // True when fired; false when the context ended first.
  bool wait(const Context& ctx) const { return waitUntil(ctx, SteadyTime::max()) == Wake::Ready; }
  Wake waitFor(const Context& ctx, Duration d) const { return waitUntil(ctx, std::chrono::steady_clock::now() + d); }
  Wake waitUntil(const Context& ctx, SteadyTime t) const {
    auto reg = ctx.onCancel([s = s_] {
      std::lock_guard l(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock l(s_->mu);
    auto ready = [&] { return s_->fired || ctx.done(); };
    if (t == SteadyTime::max())
      s_->cv.wait(l, ready);
    else
      s_->cv.wait_until(l, t, ready);
    if (s_->fired) return Wake::Ready;
    return ctx.done() ? Wake::Canceled : Wake::Timeout;
  }
  bool same(const Signal& o) const { return s_ == o.s_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> s_;
};

// A queue with room for one value: the sender never blocks.
template <typename T>
class OneSlot {
 public:
  OneSlot() : s_(std::make_shared<State>()) {}
  // False when the slot is taken.
  bool trySend(T v) const {
    {
      std::lock_guard l(s_->mu);
      if (s_->value) return false;
      s_->value.emplace(std::move(v));
    }
    s_->cv.notify_all();
    return true;
  }
  std::optional<T> tryReceive() const {
    std::lock_guard l(s_->mu);
    return take();
  }
  // The value, or none when the context ended or the time passed first.
  std::optional<T> receive(const Context& ctx, SteadyTime until = SteadyTime::max()) const {
    auto reg = ctx.onCancel([s = s_] {
      std::lock_guard l(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock l(s_->mu);
    auto ready = [&] { return s_->value.has_value() || ctx.done(); };
    if (until == SteadyTime::max())
      s_->cv.wait(l, ready);
    else
      s_->cv.wait_until(l, until, ready);
    return take();
  }
  std::optional<T> receiveFor(const Context& ctx, Duration d) const {
    return receive(ctx, std::chrono::steady_clock::now() + d);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  std::optional<T> take() const {
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }
  std::shared_ptr<State> s_;
};

}  // namespace velmora
