// The inspection's inner pieces: typed failures for Classify, the TLS
// settings, the per-engine inspections and the socket waits they share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "dbdump/inspect.h"
#include "dbdump/internal.h"

typedef struct x509_store_st X509_STORE;

namespace velmora::dbdump {

// A MySQL or MariaDB server's error (not one of the client's own).
struct mysqlServerError {
  unsigned number = 0;
  std::string sqlstate;
};
// A PostgreSQL server's error and its SQLSTATE code.
struct postgresServerError {
  std::string code;
  std::string message;  // the primary message
};
// The connection could not be made or was cut (resolution, refused, reset),
// or a wait on it ran out of time.
struct networkError {
  bool timeout = false;
};
// The server's certificate failed verification: OpenSSL's verify result.
struct certificateError {
  long code = 0;
};

// A server that offers no TLS to a connection that requires it.
extern const Error errServerWithoutTLS;

Error mysqlFailure(unsigned number, const std::string& sqlstate, const std::string& message);
Error postgresFailure(const std::string& code, const std::string& message);
Error networkFailure(const std::string& message, bool timeout);
Error certificateFailure(long code);
// A failed PostgreSQL login from libpq's verbose message (the server's
// SQLSTATE, when it sent one, becomes a postgresServerError); beforeServer:
// the failure came before any answer of a server.
Error postgresConnectFailure(const std::string& text, bool beforeServer);

// How the TLS of a connection is set up.
struct tlsSettings {
  std::string serverName;  // the connection's host
  bool verify = false;     // ssl "verify"
  std::string caPEM;       // the policy's CA certificates; empty: the system's roots
};
Result<tlsSettings> tlsConfig(const api::Connection& conn);

// The policy's CA as a file the client libraries can open (an anonymous
// in-memory file, open as long as the value lives).
class caFile {
 public:
  static Result<caFile> of(const std::string& pem);
  const std::string& path() const { return path_; }

 private:
  Fd fd_;
  std::string path_;
};

// The system's trusted roots as one file (SSL_CERT_FILE when set, else the
// TLS library's default file, else the first system bundle); "" when none.
std::string systemRootsFile();

std::vector<std::string> filterDatabases(const std::string& engine, const std::vector<std::string>& names);

// Waits for sockets until ctx ends (its deadline included).
//
// Not thread safe: one inspection owns it.
class socketWaiter {
 public:
  explicit socketWaiter(const Context& ctx);
  // The poll events that happened on fd; 0 once `timeout` (when given)
  // passed; ctx's error once it ended.
  Result<short> wait(int fd, short events, std::optional<Duration> timeout = std::nullopt);
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  Fd wake_;
  CancelRegistration reg_;
};

// Asks the server for its certificate without logging in and checks it the
// way "verify" does; the certificate failure found, or no error (also when
// the server cannot be reached or offers no TLS).
Error verifyServerCertificate(const Context& ctx, const std::string& engine, const std::string& host, int port,
                              const tlsSettings& tls);

struct mysqlApi;
struct postgresApi;
Result<Server> inspectMySQL(const Context& ctx, const mysqlApi& my, const api::Connection& conn,
                            const tlsSettings& tls);
Result<Server> inspectPostgres(const Context& ctx, const postgresApi& pq, const api::Connection& conn,
                               const std::string& database, const tlsSettings& tls);

}  // namespace velmora::dbdump
