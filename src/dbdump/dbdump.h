// Everything a database dump needs before restic starts it: a private
// workspace for the password and certificate files, the dump program's
// command line and environment, and the checks with user-facing messages
// (the pg_dump version, a missing program). No password ever reaches a
// command line: it goes into owner-only files of the workspace.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/error.h"
#include "dbtools/dbtools.h"

namespace velmora::dbdump {

// A private temporary folder (owner only, files 0600) that lives for one
// database run and holds numbered files ("1-ca.pem", "2-client.cnf", ...).
// The folder goes with the value; Close says whether the removal worked.
//
// Not thread safe: one job uses it.
class Workspace {
 public:
  // A new folder "velmora-db-*" inside parent (the system's temporary folder
  // when empty).
  static Result<Workspace> New(const std::string& parent);
  Workspace(Workspace&& o) noexcept;
  Workspace& operator=(Workspace&& o) noexcept;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace();

  // Writes the next numbered file "<n>-<name>" (mode 0600); its full path.
  Result<std::string> write(const std::string& name, std::string_view content);
  // Removes the folder and everything in it.
  Error Close();
  const std::string& dir() const { return dir_; }

 private:
  explicit Workspace(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;  // empty once closed
  int seq_ = 0;
};

// At most 64 bytes: a Unicode letter or digit, "_" or "$", then any of those
// or "." or "-".
bool ValidDatabaseName(std::string_view name);

// The dump program's command line (program first) and its whole environment
// (name=value): the search path and locale of the agent's, and the engine's
// own entries. Nothing else of the agent's environment reaches it.
struct Prepared {
  std::vector<std::string> Command;
  std::vector<std::string> Env;
};

// Turns a connection and a database into a ready dump command, writing the
// password file (and the CA certificate under "verify") into the workspace.
Result<Prepared> Prepare(Workspace& ws, const dbtools::DumpTool& tool, const api::Connection& conn,
                         const std::string& database);

// A pg_dump of an older major version than the server's cannot dump it.
// Major versions as PostgreSQL numbers them: the first two numbers before 10
// (9.5 and 9.6 differ), the first one from 10 on.
Error CheckPostgresVersion(const dbtools::DumpTool& tool, int serverMajor, const std::string& serverVersion);

// The message for a machine without the engine's dump program: it names the
// tools folder the agent searches (the default one when `folder` is empty).
Error MissingTool(const std::string& engine, const std::string& folder = "");

// PostgreSQL's sslmode for a connection's ssl setting; none outside the table.
std::optional<std::string> PostgresSSLMode(const std::string& ssl);

// The first system CA bundle that exists; "" when none does.
std::string SystemCABundle();

}  // namespace velmora::dbdump
