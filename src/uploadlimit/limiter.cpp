/*
 * Keeps a bucket's rate in step with a schedule. Start builds the parts in order of dependence:
 * schedule, bucket, proxy, then the thread that runs follow. That thread sleeps and calls Refresh,
 * which stores the limit in force under mu_ and passes a changed rate to the bucket and the
 * callback. Close undoes this in reverse, thread first, proxy second.
 */
#include "uploadlimit/limiter.h"

#include <cmath>

namespace velmora::uploadlimit {
namespace {

using namespace std::chrono_literals;

constexpr Duration kStuckFloor = 5min;
// Bytes of the largest pack restic writes, which a request may carry.
constexpr double kPackBytes = 21626880;  // 165 * 131072

int64_t bytesPerSecond(int kiBps) { return kiBps > 0 ? int64_t{kiBps} * 1024 : 0; }

}  // namespace

Limiter::Limiter(Schedule schedule, Options opts) : schedule_(std::move(schedule)), opts_(std::move(opts)) {
  std::tie(ctx_, cancel_) = withCancel(Context());
}

Result<std::unique_ptr<Limiter>> Limiter::Start(std::string_view zone, int defaultKiBps,
                                                const std::vector<api::UploadLimitWindow>& windows, Options opts) {
  auto schedule = NewSchedule(zone, defaultKiBps, windows);
  if (!schedule) return fail(schedule.error());
  if (opts.storage && opts.storage->scheme == "https")
    if (Error e = CheckUpstream(opts.upstream, *opts.storage)) return fail(e);
  std::unique_ptr<Limiter> l(new Limiter(std::move(*schedule), std::move(opts)));
  l->current_ = l->schedule_.At(l->now());
  // The bucket paces in real time (or on the pace clock given), whatever clock
  // the schedule is read with.
  l->bucket_ = std::make_shared<Bucket>(bytesPerSecond(l->current_.KiBps), l->opts_.paceNow, l->opts_.paceSleep);
  auto proxy = StartProxy(l->bucket_, l->opts_.upstream, l->opts_.proxy);
  if (!proxy) return fail(proxy.error());
  l->proxy_ = std::move(*proxy);
  // Started last, so the thread finds the bucket and the proxy in place. The raw pointer stays
  // valid because the object lives on the heap and its destructor joins the thread.
  l->follower_ = std::thread([raw = l.get()] { raw->follow(); });
  return l;
}

Limiter::~Limiter() { Close(); }

void Limiter::follow() {
  Duration every = opts_.refresh > Duration::zero() ? opts_.refresh : Duration(1s);
  auto next = std::chrono::steady_clock::now() + every;
  for (;;) {
    auto t = std::chrono::steady_clock::now();
    // After a stall, carry on from now instead of catching up.
    if (next < t) next = t + every;
    if (!(opts_.sleep ? opts_.sleep(ctx_, next - t) : velmora::sleep(ctx_, next - t))) return;
    Refresh();
    next += every;
  }
}

void Limiter::Refresh() {
  Limit l = schedule_.At(now());
  int old;
  {
    // The lock covers just the swap, so the callback may call Current without blocking itself. A
    // new window with the same rate is stored too, though not reported.
    std::lock_guard g(mu_);
    old = current_.KiBps;
    current_ = l;
  }
  if (l.KiBps == old) return;
  bucket_->SetRate(bytesPerSecond(l.KiBps));
  if (opts_.onChange) opts_.onChange(Change{old, l.KiBps, l.Window});
}

Limit Limiter::Current() const {
  std::lock_guard g(mu_);
  return current_;
}

std::optional<Time> Limiter::Until() const { return schedule_.Next(now()); }

Duration Limiter::StuckRequestTimeout() const {
  int slowest = schedule_.SlowestKiBps();
  if (slowest <= 0) return kStuckFloor;
  // At 10 KiB/s this is 43253760 / 10240 = 4224 s; at 1000 KiB/s it is 42 s, which the floor
  // raises to 300.
  double seconds = std::round(2 * kPackBytes / (double(slowest) * 1024));
  return std::max(Duration(std::chrono::seconds(static_cast<int64_t>(seconds))), kStuckFloor);
}

void Limiter::Close() {
  std::call_once(closed_, [this] {
    // Cancelling first ends the follower's sleep; otherwise the join could last a whole refresh
    // interval.
    cancel_();
    if (follower_.joinable()) follower_.join();
    if (proxy_) proxy_->Close();
  });
}

}  // namespace velmora::uploadlimit
