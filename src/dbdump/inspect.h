// Inspection of a database server without the dump programs: its version,
// its major version (PostgreSQL) and the databases a backup can cover. One
// connection, a few fixed queries, closed again; never retried.
//
// The MySQL and PostgreSQL client libraries (MariaDB Connector/C and libpq)
// are loaded on the first inspection, not when the agent starts: an agent
// that never touches a database never maps them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "api/types.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::dbdump {

// The most database names an inspection keeps: what a backup of all
// databases or a connection test can use.
constexpr size_t kKeptDatabases = 500;

// What an inspection learned.
struct Server {
  std::string Version;
  int Major = 0;  // PostgreSQL only; 0 when not known
  // The databases a backup can cover (system databases removed), sorted; the
  // first kKeptDatabases of them when there are more.
  std::vector<std::string> Databases;
  // How many there are in all (0: as many as Databases holds).
  size_t Total = 0;

  size_t count() const { return std::max(Total, Databases.size()); }
};

// Reaches database servers; the agent holds one so tests can replace it.
//
// Thread safety: Inspect may be called from several threads at once.
class Databases {
 public:
  virtual ~Databases() = default;
  // database matters for PostgreSQL only: empty lets the inspection pick
  // "postgres", then "template1".
  virtual Result<Server> Inspect(const Context& ctx, const api::Connection& conn,
                                 const std::string& database) const = 0;
};

struct clientLibraries;

// The real inspection. Loads the client library an engine needs on its first
// use and keeps it until destroyed.
class Inspector : public Databases {
 public:
  Inspector();
  ~Inspector() override;
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // At most 15 s for the whole inspection, within ctx.
  Result<Server> Inspect(const Context& ctx, const api::Connection& conn, const std::string& database) const override;

 private:
  std::unique_ptr<clientLibraries> libs_;
};

// The short code the API understands for a failed inspection: "" for no
// error, else "invalid_certificate", "invalid_credentials",
// "host_unreachable", "ssl_required", "timeout" or "unknown".
std::string Classify(const Error& err);

}  // namespace velmora::dbdump
