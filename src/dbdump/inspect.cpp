// The inspection's frame: the time limit, the choice of engine, the TLS
// settings, the list filter and the failure codes.
#include "dbdump/inspect.h"

#include <algorithm>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/format.h"
#include "base/strings.h"
#include "dbdump/clientlib.h"
#include "dbdump/inspect_internal.h"

namespace velmora::dbdump {

namespace {

using namespace std::chrono_literals;

// One budget for the whole inspection: the connection, the queries and the later certificate check
// run under the same limited context.
constexpr Duration kInspectLimit = 15s;

// Names are in lower case because both filters lower a server's name before comparing. An engine
// without an entry here has nothing filtered out.
const std::vector<std::pair<std::string, std::vector<std::string>>> kSystemDatabases = {
    {"mysql", {"information_schema", "performance_schema", "sys"}},
    {"mariadb", {"information_schema", "performance_schema", "sys"}},
    {"postgres", {"template0", "template1"}},
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// How many certificates the PEM text holds.
int pemCertificates(const std::string& pem) {
  // The BIO reads straight from pem's memory without copying it, so pem must stay alive and
  // unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  // Stops at the first read that yields no certificate, whether the text ended or a block is
  // malformed: a good certificate followed by a broken one counts as 1.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  return n;
}

// Sees only numbers sent by the server, since mysqlFailure gives the client's own errors other
// types.
std::string mysqlClassify(const mysqlServerError& e) {
  switch (e.number) {
    case 1044:
    case 1045:
    case 1698:
      return "invalid_credentials";
    case 1130:
      return "host_unreachable";
    case 3159:
      return "ssl_required";
    default:
      return "unknown";
  }
}

std::string postgresClassify(const postgresServerError& e) {
  // Must come before the next test, which also takes 28000: a 28000 whose message says "no
  // encryption" is ssl_required, any other 28000 is invalid_credentials.
  if (e.code == "28000" && contains(lower(e.message), "no encryption")) return "ssl_required";
  if (e.code == "28P01" || e.code == "28000") return "invalid_credentials";
  return "unknown";
}

}  // namespace

// A shared value, so that Classify can recognise it with Is rather than by its wording.
const Error errServerWithoutTLS("el servidor no ofrece TLS y la conexión lo exige");

// Sorts an error three ways: a typed server error, a typed network failure, or plain text. Inspect
// and Classify both branch on that type.
Error mysqlFailure(unsigned number, const std::string& sqlstate, const std::string& message) {
  // The client's own errors are numbered 2000-2999 and 5000-5999.
  const bool client = (number >= 2000 && number < 3000) || (number >= 5000 && number < 6000);
  // For example, 1045 with state 28000 reads "Error 1045 (28000): ..." and keeps its number for
  // mysqlClassify.
  if (!client)
    return Error::typed(mysqlServerError{number, sqlstate}, format("Error %d (%s): %s", number, sqlstate, message));
  // Client errors outside this list stay untyped, and under "verify" that is what makes Inspect go
  // on to check the server's certificate.
  switch (number) {
    case 2002:  // CR_CONNECTION_ERROR
    case 2003:  // CR_CONN_HOST_ERROR
    case 2005:  // CR_UNKNOWN_HOST
    case 2006:  // CR_SERVER_GONE_ERROR
    case 2013:  // CR_SERVER_LOST
      return networkFailure(message, false);
    default:
      return Error(message);
  }
}

// The message is stored in the typed value as well, because the code alone does not settle 28000
// in postgresClassify.
Error postgresFailure(const std::string& code, const std::string& message) {
  return Error::typed(postgresServerError{code, message}, message);
}

// The timeout flag decides between "timeout" and "host_unreachable" in Classify.
Error networkFailure(const std::string& message, bool timeout) { return Error::typed(networkError{timeout}, message); }

Error certificateFailure(long code) {
  return Error::typed(certificateError{code},
                      format("el certificado del servidor no es válido: %s", X509_verify_cert_error_string(code)));
}

Result<tlsSettings> tlsConfig(const api::Connection& conn) {
  tlsSettings t;
  t.serverName = conn.Host;
  t.verify = conn.SSL == "verify";
  // The CA text counts only under "verify"; with other settings even a malformed one is ignored. A
  // blank one leaves caPEM empty.
  if (std::string_view ca = trim(conn.CACert); t.verify && !ca.empty()) {
    t.caPEM = std::string(ca);
    // Refused here, before any library is loaded or connection opened.
    if (pemCertificates(t.caPEM) == 0) return fail(Error("el certificado de la CA no es un PEM válido"));
  }
  return t;
}

// Only records the path; the file is neither written nor checked here.
caFile caFile::existing(std::string path) {
  caFile f;
  f.path_ = std::move(path);
  return f;
}

// Compares in lower case but returns names as given, sorted by byte value: for postgres, {"b",
// "Template1", "a"} gives {"a", "b"}. Duplicates stay.
std::vector<std::string> filterDatabases(const std::string& engine, const std::vector<std::string>& names) {
  std::vector<std::string> system;
  for (const auto& [key, list] : kSystemDatabases)
    if (key == engine) system = list;
  std::vector<std::string> out;
  for (const auto& n : names)
    if (std::find(system.begin(), system.end(), lower(n)) == system.end()) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

// Takes names one at a time and keeps the alphabetically first kKeptDatabases while counting the
// rest, so a huge list needs little memory. An error means the server's list is over a limit.
Error nameList::add(std::string_view name) {
  if (name.size() > kMaxNameBytes)
    return errorf("el servidor mandó un nombre de base de más de %d bytes", kMaxNameBytes);
  // Counted before the system filter, so skipped and dropped names use up the allowance too.
  bytes_ += name.size();
  if (bytes_ > kMaxNamesBytes) return errorf("la lista de bases del servidor pasa de %d MiB", kMaxNamesBytes >> 20);
  std::string n(name);
  for (const auto& [key, list] : kSystemDatabases)
    if (key == engine_ && std::find(list.begin(), list.end(), lower(n)) != list.end()) return {};
  ++total_;
  // When full, a name enters only if it sorts before the largest kept one, which is then evicted.
  // With a limit of 2, adding b, c, a leaves {a, b} and a total of 3.
  if (kept_.size() < kKeptDatabases || n < *kept_.rbegin()) {
    kept_.insert(std::move(n));
    if (kept_.size() > kKeptDatabases) kept_.erase(std::prev(kept_.end()));
  }
  return {};
}

// Total can exceed the number of names listed, which tells the reader that the list was cut.
void nameList::into(Server& s) const {
  s.Databases.assign(kept_.begin(), kept_.end());
  s.Total = total_;
}

// Counts bytes, not characters; a shorter value passes unchanged.
std::string boundedValue(std::string_view v) { return std::string(v.substr(0, kMaxValueBytes)); }

Inspector::Inspector() : libs_(std::make_unique<clientLibraries>()) {}
// Defined here, where clientLibraries is a complete type, as unique_ptr needs in order to delete
// it.
Inspector::~Inspector() = default;

// Engine and TLS settings are checked first, so bad input fails without loading a library. The
// database name matters only to PostgreSQL.
Result<Server> Inspector::Inspect(const Context& ctx, const api::Connection& conn, const std::string& database) const {
  const bool mysql = conn.Engine == "mysql" || conn.Engine == "mariadb";
  if (!mysql && conn.Engine != "postgres") return fail(errorf("el agente no sabe conectarse a bases %q", conn.Engine));
  auto tls = tlsConfig(conn);
  if (!tls) return fail(tls.error());
  auto [limited, cancel] = withTimeout(ctx, kInspectLimit);
  Result<Server> res = fail(Error());
  if (mysql) {
    auto lib = libs_->mysql();
    if (!lib) return fail(lib.error());
    res = inspectMySQL(limited, **lib, conn, *tls);
  } else {
    auto lib = libs_->postgres();
    if (!lib) return fail(lib.error());
    res = inspectPostgres(limited, **lib, conn, database, *tls);
  }
  if (res) return res;
  Error err = res.error();
  if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) {
    // Asks the caller's context, not the limited one: if the caller ended, its own error is
    // returned. Otherwise the 15 s ran out, and %w keeps the cause visible to Classify.
    if (ctx.done()) return fail(ctx.err());
    return fail(errorf("%s:%d no respondió en %v: %w", conn.Host, conn.Port, kInspectLimit, err));
  }
  // The client libraries tell a failed certificate check only in words;
  // OpenSSL's own verdict on the server's certificate says which it was.
  if (tls->verify && !As<mysqlServerError>(err) && !As<postgresServerError>(err) && !As<networkError>(err))
    if (Error cert = verifyServerCertificate(limited, conn.Engine, conn.Host, conn.Port, *tls))
      return fail(Join(err, cert));
  // Also reached when the certificate check finds nothing wrong; the first error then stands.
  return fail(err);
}

std::string Classify(const Error& err) {
  if (!err) return "";
  const std::string text = lower(err.text());
  // Tested first because Inspect joins the certificate's verdict to the original error, and the
  // verdict is the more precise of the two.
  if (As<certificateError>(err) || contains(text, "x509:")) return "invalid_certificate";
  if (const auto* m = As<mysqlServerError>(err)) return mysqlClassify(*m);
  if (const auto* p = As<postgresServerError>(err)) return postgresClassify(*p);
  if (Is(err, errServerWithoutTLS) || contains(text, "server refused tls")) return "unknown";
  const auto* net = As<networkError>(err);
  // Precedes the network test, since a networkError with timeout set would otherwise come out as
  // host_unreachable.
  if (Is(err, ErrDeadlineExceeded) || (net && net->timeout)) return "timeout";
  if (net || contains(text, "connection refused") || contains(text, "no such host")) return "host_unreachable";
  return "unknown";
}

}  // namespace velmora::dbdump
