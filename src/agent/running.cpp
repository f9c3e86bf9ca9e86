/*
 * Keeps the one running job and its canceller under a single mutex, so other threads can cancel it
 * by run id until its release is called.
 */
#include "agent/running.h"

namespace velmora::agent {

std::pair<Context, std::function<void()>> runningJobRegistry::enter(const Context& ctx, const std::string& runId) {
  auto [jobCtx, cancel] = withCancel(ctx);
  {
    std::lock_guard l(mu_);
    running_ = job{runId, cancel};
  }
  auto release = [this, cancel = cancel] {
    std::lock_guard l(mu_);
    // Both steps share the lock, so a cancel() from another thread finds either a live job or
    // none.
    running_.reset();
    cancel();
  };
  return {jobCtx, release};
}

void runningJobRegistry::cancel(const std::string& runId, const Error& cause) {
  std::lock_guard l(mu_);
  if (running_ && running_->runId == runId) running_->cancel(cause);
}

std::optional<std::string> runningJobRegistry::current() const {
  std::lock_guard l(mu_);
  if (!running_) return std::nullopt;
  return running_->runId;
}

}  // namespace velmora::agent
