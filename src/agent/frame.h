// What every job that writes snapshots sets up before restic runs: the event
// "credentials", the local credentials endpoint, the upload limiter that
// routes restic, the repository and its hold.
#pragma once

#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/locks.h"
#include "agent/uploadlimiter.h"
#include "credentials/credentials.h"

namespace velmora::agent {

// Owned by the job for its length. Members go in reverse order: the hold is
// released first, then the limiter closed, then the endpoint.
struct repositoryFrame {
  std::unique_ptr<credentials::Server> creds;
  std::unique_ptr<uploadLimiter> limiter;
  std::string key;  // the agent's repository, "agents/<id>"
  restic::Repository repo;
  repositoryHold hold;
};

// Opens the frame and sends the limiter's event for `step`; fails only when
// the credentials endpoint cannot start.
Result<std::unique_ptr<repositoryFrame>> openRepository(Agent& a, const Context& ctx, const api::Job& job,
                                                        const std::string& step, const Logger& log);

}  // namespace velmora::agent
