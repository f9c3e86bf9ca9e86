// Building blocks that every repository job shares: where its repository
// lies and how restic reaches it with the job's short-lived keys.
#include "agent/agent.h"

namespace velmora::agent {

using namespace std::chrono_literals;

// Location, region and password are copied once from the initial credentials. For keys the
// repository gets the server's URI and token, so the server must keep running while restic uses
// it.
restic::Repository repository(const credentials::Server& server, const std::string& key) {
  const api::Credentials& c = server.initial();
  restic::Repository repo;
  repo.URL = restic::RepositoryURL(c, key);
  repo.Password = c.RepositoryPassword;
  repo.Region = c.Region;
  repo.CredentialsURI = server.URI();
  repo.CredentialsToken = server.Token();
  return repo;
}

// With no server error, err comes back unchanged, even when it is empty.
Error withCredentialsError(const credentials::Server& server, const Error& err) {
  Error expired = server.Err();
  return expired ? Join(expired, err) : err;
}

std::string Agent::repositoryKey() const { return "agents/" + ID; }

// Captures a copy of API instead of this, so calling the source does not touch the Agent.
credentials::Source Agent::credentialsSource() const {
  return [api = API](const Context& c) { return api->Credentials(c); };
}

Result<std::unique_ptr<credentials::Server>> Agent::startCredentials(const Context& ctx, const std::string& runId,
                                                                     const Logger& log) {
  // event only logs a failed send, so that does not stop the credentials server from starting.
  event(ctx, runId, api::RunEvent{"credentials"}, log);
  return credentials::Server::start(ctx, credentialsSource(), log, systemNow, 5s);
}

}  // namespace velmora::agent
