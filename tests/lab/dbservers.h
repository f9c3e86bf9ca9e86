// Database servers for tests, the benchmarks and the demo: a MariaDB server
// (mariadbd) and a PostgreSQL server (initdb, postgres) from Debian's
// packages, never as system services. Each runs from its own temporary
// folder on a free loopback port, optionally with TLS from a throw-away CA,
// and is stopped and removed when the object goes. PostgreSQL refuses to run
// as root: under root it runs as the "postgres" account, which then owns its
// folder.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace velmora::lab {

struct DatabaseLabOptions {
  bool tls = false;  // serve TLS with a certificate for 127.0.0.1 and localhost
};

class DatabaseLab {
 public:
  virtual ~DatabaseLab();
  DatabaseLab(const DatabaseLab&) = delete;
  DatabaseLab& operator=(const DatabaseLab&) = delete;

  // "mariadb" or "postgres", as a connection names the engine.
  virtual std::string engine() const = 0;
  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  // The CA that signed the server's certificate; "" without TLS.
  std::string caFile() const { return caFile_; }
  const std::string& dir() const { return dir_; }

  // Runs SQL as the administrator (through the local socket) in a database
  // ("" for the default one); the rows as tab-separated lines.
  virtual Result<std::string> sql(const std::string& statements, const std::string& database = "") const = 0;
  // Feeds a file of SQL (a dump) to a database.
  virtual Error load(const std::string& file, const std::string& database) const = 0;

 protected:
  DatabaseLab() = default;
  // Makes the folder and, with TLS, the certificates.
  Error prepare(const std::string& prefix, const DatabaseLabOptions& opts);
  // Starts the server and waits until it answers `sql("SELECT 1")`.
  Error launch(Command c, int stopSignal);
  Result<std::string> run(Command c) const;

  std::string dir_, caFile_, certFile_, keyFile_;
  int port_ = 0;

 private:
  std::unique_ptr<Process> server_;
  int stopSignal_ = 0;
};

class MariaDBLab : public DatabaseLab {
 public:
  // Why the lab cannot run here (the server package is missing), or "".
  static std::string missing();
  static Result<std::unique_ptr<MariaDBLab>> start(DatabaseLabOptions opts = {});

  std::string engine() const override { return "mariadb"; }
  Result<std::string> sql(const std::string& statements, const std::string& database = "") const override;
  Error load(const std::string& file, const std::string& database) const override;

 private:
  MariaDBLab() = default;
  std::string socket() const { return dir_ + "/mysqld.sock"; }
};

class PostgresLab : public DatabaseLab {
 public:
  static std::string missing();
  static Result<std::unique_ptr<PostgresLab>> start(DatabaseLabOptions opts = {});

  std::string engine() const override { return "postgres"; }
  Result<std::string> sql(const std::string& statements, const std::string& database = "") const override;
  Error load(const std::string& file, const std::string& database) const override;
  // The folder of the server's programs (initdb, postgres, pg_dump).
  static std::string binDir();

 private:
  PostgresLab() = default;
};

}  // namespace velmora::lab
