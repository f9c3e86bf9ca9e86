// What the database suites share: the real servers of the lab, storage over
// TLS, the fake API and the built agent with its own tools folder.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lab/dbservers.h"
#include "tests/lab/fakeapi.h"
#include "tests/lab/s3lab.h"
#include "tests/support/agentprocess.h"
#include "tests/support/requirelab.h"
#include "tests/support/tempdir.h"

namespace velmora::dbtest {

using lab::Json;

// The backup account's password: quotes, a backslash and ":" (the option
// file's and the password file's special characters).
inline const std::string kPassword = "pa\"ss\\wo:rd'x";

// SQL literals of the password for each engine.
std::string mariadbLiteral(const std::string& s);
std::string postgresLiteral(const std::string& s);

// One server per test process, started when the suite begins.
struct Servers {
  std::unique_ptr<lab::MariaDBLab> mariadb;
  std::unique_ptr<lab::PostgresLab> postgres;
  std::unique_ptr<lab::S3Lab> s3;
  std::string missing;  // why the lab could not start, or ""
};

// One group of setup statements and the database they run in ("" for the
// server's default one).
struct Setup {
  std::string sql;
  std::string database;
};
// Starts the lab's server of the engine ("mariadb" or "postgres") into s and
// runs the setup as its administrator; s.missing says why it could not.
void startServer(Servers& s, const std::string& engine, bool tls, const std::vector<Setup>& setup);

// The fake API, the agent's folders and the agent itself, per test.
class AgentRun {
 public:
  explicit AgentRun(const lab::S3Lab* s3);
  ~AgentRun();

  lab::FakeAPI& api() { return *api_; }
  const std::string& dir() const { return dir_.path(); }
  std::string tools() const { return dir_.file("tools"); }
  std::string tmp() const { return dir_.file("tmp"); }
  // An executable script in the tools folder.
  void tool(const std::string& name, const std::string& body) const;

  testing::AgentProcess& start(const std::vector<std::string>& caFiles = {});
  testing::AgentProcess& agent() { return *agent_; }
  std::optional<Json> result(const std::string& runId, std::chrono::milliseconds timeout = std::chrono::minutes(2));
  std::optional<Json> testResult(const std::string& testId,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::vector<std::string> leftoverWorkspaces() const;

  // restic run by hand on the agent's repository.
  Result<std::string> restic(std::vector<std::string> args) const;
  std::string key() const { return "agents/" + agentId_; }

 private:
  const lab::S3Lab* s3_;
  testing::TempDir dir_{"velmora-db-it"};
  std::string agentId_;
  std::unique_ptr<lab::FakeAPI> api_;
  std::unique_ptr<testing::AgentProcess> agent_;
};

// A backup job of a database policy.
Json databaseJob(const std::string& runId, const Json& connection, const Json& selection);
// A connection test job.
Json connectionTest(const std::string& testId, const Json& connection);
// The connection of a lab server for the backup account.
Json connectionOf(const lab::DatabaseLab& db, const std::string& ssl, const std::string& password = kPassword);

// Every process's command line seen while it runs, until stopped.
class CommandLineWatch {
 public:
  CommandLineWatch();
  ~CommandLineWatch();
  // Stops watching; the command lines that contained `needle`, and whether
  // any seen line contained `sign` (proof that the watch saw the dump).
  std::vector<std::string> stop(const std::string& needle);
  bool saw(const std::string& sign) const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace velmora::dbtest
