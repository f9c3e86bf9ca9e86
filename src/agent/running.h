// The job in progress, so that the API can cancel it by its run id.
//
// Thread safety: the poll task registers jobs; the heartbeat task and event
// senders cancel them. One lock, held while a job's context is cancelled.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"

namespace velmora::agent {

class runningJobRegistry {
 public:
  // Registers a job as the running one: its context, derived from ctx, and
  // the release that ends the registration and then the context. The
  // registry must outlive the release.
  std::pair<Context, std::function<void()>> enter(const Context& ctx, const std::string& runId);
  // Cancels the running job with this cause when it has this run id.
  void cancel(const std::string& runId, const Error& cause);
  std::optional<std::string> current() const;

 private:
  struct job {
    std::string runId;
    Canceler cancel;
  };
  mutable std::mutex mu_;  // guards running_
  std::optional<job> running_;
};

}  // namespace velmora::agent
