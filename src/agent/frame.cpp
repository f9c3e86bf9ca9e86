/*
 * Builds the frame in the order its parts depend on each other: the endpoint's credentials feed
 * the limiter, the limiter routes the repository, and the hold is taken on the routed one.
 */
#include "agent/frame.h"

namespace velmora::agent {

using namespace std::chrono_literals;

Result<std::unique_ptr<repositoryFrame>> openRepository(Agent& a, const Context& ctx, const api::Job& job,
                                                        const std::string& step, const Logger& log) {
  auto server = a.startCredentials(ctx, job.RunID, log);
  if (!server) return fail(server.error());
  std::unique_ptr<credentials::Server> creds = std::move(*server);
  auto limiter = a.limitUpload(ctx, job, creds->initial(), true, log);
  std::string key = a.repositoryKey();
  restic::Repository repo = limiter->through(repository(*creds, key));
  repositoryHold hold = a.holdRepository(ctx, key, repo, log);
  auto f = std::unique_ptr<repositoryFrame>(
      new repositoryFrame{std::move(creds), std::move(limiter), std::move(key), std::move(repo), std::move(hold)});
  // Goes through f because limiter was moved into it above.
  a.event(ctx, job.RunID, f->limiter->enter(step), log);
  return f;
}

}  // namespace velmora::agent
