// The throttling limiter of one job: a proxy over a bucket whose rate follows
// a weekly schedule, re-read once per refresh interval by a follower thread.
//
// Thread safety: every method may be called from any thread. The change
// callback runs on the follower thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "api/types.h"
#include "base/context.h"
#include "uploadlimit/bucket.h"
#include "uploadlimit/proxy.h"
#include "uploadlimit/schedule.h"

namespace velmora::uploadlimit {

class Limiter {
 public:
  using OnChange = std::function<void(const Change&)>;

  struct Options {
    std::optional<Url> storage;  // with https, the upstream is checked first
    OnChange onChange;           // optional
    Upstream upstream;           // empty: the environment's proxy settings
    Duration refresh{0};         // 0 or less: one second
    Clock now;                   // empty: the system clock
    Sleeper sleep;               // the follower's pauses; empty: real ones
    // The bucket's own time, apart from the schedule's; empty: real time.
    Clock paceNow;
    Sleeper paceSleep;
    ProxyOptions proxy;  // its logger; the rest for tests
  };

  // Builds the schedule, checks the upstream, starts the proxy at the rate
  // that applies now and the follower.
  [[nodiscard]] static Result<std::unique_ptr<Limiter>> Start(std::string_view zone, int defaultKiBps,
                                                              const std::vector<api::UploadLimitWindow>& windows,
                                                              Options opts);
  // Closes.
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Reads the schedule at the clock's now; on a new rate sets the bucket
  // and calls the change callback.
  void Refresh();
  Limit Current() const;
  // The next change of rate.
  std::optional<Time> Until() const;
  // How long restic may wait for one request at the slowest rate of the
  // schedule: twice the time of a full pack, at least 5 minutes.
  Duration StuckRequestTimeout() const;
  std::string ProxyURL() const { return proxy_->URL(); }
  int64_t Sent() const { return proxy_->Sent(); }
  // Stops the follower (waiting for it), then closes the proxy.
  void Close();

 private:
  Limiter(Schedule schedule, Options opts);
  Time now() const { return opts_.now ? opts_.now() : systemNow(); }
  void follow();

  const Schedule schedule_;
  Options opts_;
  std::shared_ptr<Bucket> bucket_;
  std::unique_ptr<Proxy> proxy_;
  Context ctx_;
  Canceler cancel_;
  std::thread follower_;
  std::once_flag closed_;

  mutable std::mutex mu_;
  Limit current_;  // guarded by mu_
};

}  // namespace velmora::uploadlimit
