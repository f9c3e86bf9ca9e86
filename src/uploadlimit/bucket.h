// Token bucket that paces the bytes the local proxy sends towards the storage.
// It works on debt: a chunk may go whenever the balance is not negative and is
// then taken from it; later writers wait until the debt is paid. At most a
// tenth of a second's worth of bytes builds up while nobody writes.
//
// Thread safety: Wait and SetRate may be called from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/timefmt.h"

namespace velmora::uploadlimit {

// The time source of the upload limiting parts; empty means the system clock.
using Clock = std::function<Time()>;
// A pause of d that ends early, returning false, when the context ends; empty
// means a real pause. Tests put virtual time here.
using Sleeper = std::function<bool(const Context&, Duration)>;

class Bucket {
 public:
  // bytesPerSecond of 0 (or less) means no limit.
  explicit Bucket(int64_t bytesPerSecond, Clock now = {}, Sleeper sleep = {});

  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // Counts the time up to now at the old rate, then applies the new one and
  // wakes every waiter so that it recomputes its wait.
  void SetRate(int64_t bytesPerSecond);

  // True while there is no limit.
  bool Unlimited();

  // Returns when n bytes may be sent, or when ctx ends (its error).
  Error Wait(const Context& ctx, int64_t n);

 private:
  struct Reservation {
    Duration wait{0};                // zero: go ahead
    std::optional<Context> changed;  // with a wait: ends when the rate changes
  };

  Time now() const;
  void refill(Time t);                     // mu_ held
  Reservation reserve(Time t, int64_t n);  // mu_ held

  const Clock now_;
  const Sleeper sleep_;
  std::mutex mu_;
  // Guarded by mu_:
  double rate_;               // bytes per second; 0: no limit
  double tokens_ = 0;         // may be negative (debt)
  std::optional<Time> last_;  // when tokens_ was last brought up to date
  Context changed_;
  Canceler fireChanged_;

  friend struct BucketPeer;  // tests look at single steps
};

}  // namespace velmora::uploadlimit
