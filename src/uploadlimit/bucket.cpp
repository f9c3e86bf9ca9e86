/*
 * Paces writers through a shared byte balance that may go negative. Wait loops over reserve, which
 * credits the elapsed time through refill and then either takes the bytes or returns a pause plus
 * the context tied to the current rate. SetRate replaces that context under mu_ and cancels the
 * old one after unlocking, so sleeping writers wake and compute again without finding the lock
 * held.
 */
#include "uploadlimit/bucket.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace velmora::uploadlimit {
namespace {

constexpr double kBurstSeconds = 0.1;
constexpr Duration kMinWait = std::chrono::microseconds(1);

double validRate(int64_t r) { return r > 0 ? static_cast<double>(r) : 0.0; }

}  // namespace

Bucket::Bucket(int64_t bytesPerSecond, Clock now, Sleeper sleep)
    : now_(std::move(now)), sleep_(std::move(sleep)), rate_(validRate(bytesPerSecond)) {
  std::tie(changed_, fireChanged_) = withCancel(Context());
}

Time Bucket::now() const { return now_ ? now_() : systemNow(); }

void Bucket::refill(Time t) {
  if (last_ && t > *last_) {
    double elapsed = std::chrono::duration<double>(t - *last_).count();
    tokens_ = std::min(tokens_ + elapsed * rate_, rate_ * kBurstSeconds);
  }
  last_ = t;
}

Bucket::Reservation Bucket::reserve(Time t, int64_t n) {
  if (rate_ == 0) return {};
  refill(t);
  if (tokens_ < 0) {
    // At 81920 bytes per second a debt of 8192 gives 100 ms. Three bytes at 2^40 per second would
    // take a few picoseconds, which the cast cuts off, hence the floor of 1 µs.
    auto wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / rate_));
    return {std::max(wait, kMinWait), changed_};
  }
  tokens_ -= static_cast<double>(n);
  return {};
}

void Bucket::SetRate(int64_t bytesPerSecond) {
  Canceler fire;
  {
    std::lock_guard l(mu_);
    refill(now());
    rate_ = validRate(bytesPerSecond);
    // Lifting the limit forgives the debt, so a limit set later starts from zero.
    if (rate_ == 0) tokens_ = 0;
    tokens_ = std::min(tokens_, rate_ * kBurstSeconds);
    fire = fireChanged_;
    std::tie(changed_, fireChanged_) = withCancel(Context());
  }
  fire();
}

bool Bucket::Unlimited() {
  std::lock_guard l(mu_);
  return rate_ == 0;
}

Error Bucket::Wait(const Context& ctx, int64_t n) {
  for (;;) {
    Reservation r;
    {
      // The clock is read under the lock so that `last_` never goes back.
      std::lock_guard l(mu_);
      r = reserve(now(), n);
    }
    if (!r.changed) return ctx.err();
    // A change of rate ends the pause early.
    auto [pause, endPause] = withCancel(ctx);
    auto onChange = r.changed->onCancel([end = endPause] { end(); });
    if (sleep_)
      sleep_(pause, r.wait);
    else
      velmora::sleep(pause, r.wait);
    if (ctx.done() && !r.changed->done()) return ctx.err();
  }
}

}  // namespace velmora::uploadlimit
