// The inspection's inner pieces: typed failures for Classify, the TLS
// settings, the per-engine inspections and the socket waits they share.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "dbdump/inspect.h"
#include "dbdump/internal.h"
#include "dbdump/sockets.h"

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

// A CA file the client libraries can open, there as long as the value
// lives: the policy's CA written out (Linux: an anonymous in-memory file;
// Windows: a file in a private temporary folder), or a file of the system.
class caFile {
 public:
  static Result<caFile> of(const std::string& pem);
  static caFile existing(std::string path);
  const std::string& path() const { return path_; }

 private:
  Fd fd_;
  std::optional<Workspace> folder_;
  std::string path_;
};

// The system's trusted roots as one file: SSL_CERT_FILE when set; else on
// Linux the TLS library's default file or the first system bundle, on
// Windows the system's certificate stores written out. kNoSystemCA when
// there are none.
Result<caFile> systemRoots();

// Whether a client library left to its own default roots trusts the
// system's: on Linux it does; on Windows its defaults are folders of the
// build machine, which an ordinary user may create there.
#ifdef _WIN32
inline constexpr bool kLibraryRootsAreTheSystems = false;
#else
inline constexpr bool kLibraryRootsAreTheSystems = true;
#endif

std::vector<std::string> filterDatabases(const std::string& engine, const std::vector<std::string>& names);

// What the agent reads of a server's answers: no more than these, whatever
// the server sends.
constexpr size_t kMaxNameBytes = 1024;              // one database name
constexpr size_t kMaxNamesBytes = 64 << 20;         // all the names of one answer
constexpr size_t kMaxValueBytes = 256;              // a version text (cut, not refused)
constexpr size_t kMaxAnswerBytes = 64 << 10;        // an answer of one value
constexpr size_t kMaxMessageBytes = 4096;           // an error message
constexpr unsigned long kMaxPacketBytes = 1 << 20;  // one MySQL packet

// The names of a server's databases as they arrive, one at a time: system
// databases left out, the first kKeptDatabases in byte order kept, all of
// them counted. A name longer than kMaxNameBytes, or more than
// kMaxNamesBytes of names, end the answer with an error.
//
// Not thread safe: one inspection owns it.
class nameList {
 public:
  explicit nameList(std::string engine) : engine_(std::move(engine)) {}
  Error add(std::string_view name);
  // The kept names, sorted, and the count of all.
  void into(Server& s) const;

 private:
  std::string engine_;
  std::set<std::string> kept_;
  size_t total_ = 0;
  size_t bytes_ = 0;
};

// A value read from a server, cut to kMaxValueBytes.
std::string boundedValue(std::string_view v);

// Asks the server for its certificate without logging in and checks it the
// way "verify" does; the certificate failure found, or no error (also when
// the server cannot be reached or offers no TLS).
Error verifyServerCertificate(const Context& ctx, const std::string& engine, const std::string& host, int port,
                              const tlsSettings& tls);

// The SHA-1 fingerprint (40 hexadecimal digits) of the certificate a MySQL
// server shows to a connection that asks for TLS and sends nothing else: no
// user name, no password. errServerWithoutTLS when the server offers no TLS,
// its error when it refuses the connection.
Result<std::string> mysqlCertificateFingerprint(const Context& ctx, const std::string& host, int port);

struct mysqlApi;
struct postgresApi;
Result<Server> inspectMySQL(const Context& ctx, const mysqlApi& my, const api::Connection& conn,
                            const tlsSettings& tls);
Result<Server> inspectPostgres(const Context& ctx, const postgresApi& pq, const api::Connection& conn,
                               const std::string& database, const tlsSettings& tls);

}  // namespace velmora::dbdump
