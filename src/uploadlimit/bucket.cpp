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

Bucket::Bucket(int64_t bytesPerSecond, Clock now)
    : now_(std::move(now)), rate_(validRate(bytesPerSecond)) {}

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
    auto wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / rate_));
    return {std::max(wait, kMinWait), changed_};
  }
  tokens_ -= static_cast<double>(n);
  return {};
}

void Bucket::SetRate(int64_t bytesPerSecond) {
  Signal old;
  {
    std::lock_guard l(mu_);
    refill(now());
    rate_ = validRate(bytesPerSecond);
    if (rate_ == 0) tokens_ = 0;
    tokens_ = std::min(tokens_, rate_ * kBurstSeconds);
    old = std::exchange(changed_, Signal());
  }
  old.fire();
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
    if (r.changed->waitFor(ctx, r.wait) == Wake::Canceled) return ctx.err();
  }
}

}  // namespace velmora::uploadlimit
