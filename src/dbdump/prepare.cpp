// Dump command lines for MySQL, MariaDB and PostgreSQL, and the checks whose
// messages the user reads.
#include <filesystem>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "dbdump/internal.h"

namespace velmora::dbdump {

#ifdef _WIN32
// Windows keeps its roots in certificate stores, not in files; these paths
// would name folders of the current drive that any user may create.
const std::vector<std::string> kSystemCABundles = {};
#else
// Searched in this order by firstExisting, so the first path that holds a usable file wins and the
// later ones are not looked at.
const std::vector<std::string> kSystemCABundles = {"/etc/ssl/certs/ca-certificates.crt",
                                                   "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
                                                   "/etc/ssl/cert.pem"};
#endif

namespace {

// Common to both engines, placed between the option file and the TLS options. --single-transaction
// reads transactional tables from one snapshot instead of locking them, and --quick streams rows
// instead of buffering whole tables. An option that only one of the two programs knows must not go
// here.
const std::vector<std::string> kMySQLDumpOptions = {"--single-transaction", "--quick",  "--routines",
                                                    "--triggers",           "--events", "--hex-blob"};

}  // namespace

const char* const kNoSystemCA =
    "para verificar el certificado de la base hay que cargar el certificado de la CA en la policy: este servidor no "
    "tiene un archivo con las CA del sistema operativo";

namespace {

// pg_dump learned PGSSLROOTCERT=system (the system's store) in version 16.
constexpr int kSystemRootsSince = 16;

// Returns the first path that exists and is not a folder, or an empty string, which callers test
// for. status follows symbolic links, so a link to a bundle counts. Its error_code form makes an
// unreadable path count as missing instead of throwing.
std::string firstExisting(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    auto st = std::filesystem::status(std::filesystem::path(std::u8string(p.begin(), p.end())), ec);
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return p;
  }
  return "";
}

// Option files and password files are read line by line: a line break would
// end a value early and start an option of the sender's choosing.
bool lineSafe(std::string_view s) { return s.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos; }

// Inside double quotes a blank or a # stays part of the value, and backslash and quote are
// escaped: p"a\ss is written as "p\"a\\ss". Line breaks are not handled here, so lineSafe must
// have passed first.
std::string mysqlOptionValue(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A bare colon would end the field early, so db:5 becomes db\:5 and a backslash is doubled.
std::string pgpassField(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// Turns the policy's mode into the TLS options of the engine: one --ssl-mode for mysqldump,
// separate switches for mariadb-dump. caBundles is searched only when the mode is verify and the
// policy brought no CA; if none is found there, the dump is refused rather than run unverified.
Result<std::vector<std::string>> mysqlSSLArgs(const api::Connection& c, std::string caPath,
                                              const std::vector<std::string>& caBundles) {
  if (c.SSL == "verify" && caPath.empty()) {
    caPath = firstExisting(caBundles);
    if (caPath.empty()) return fail(Error(kNoSystemCA));
  }
  const bool mysql = c.Engine == "mysql";
  if (c.SSL.empty() || c.SSL == "prefer")
    return mysql ? std::vector<std::string>{"--ssl-mode=PREFERRED"}
                 : std::vector<std::string>{"--skip-ssl-verify-server-cert"};
  if (c.SSL == "require")
    return mysql ? std::vector<std::string>{"--ssl-mode=REQUIRED"}
                 : std::vector<std::string>{"--ssl", "--skip-ssl-verify-server-cert"};
  if (c.SSL == "verify")
    return mysql ? std::vector<std::string>{"--ssl-mode=VERIFY_IDENTITY", "--ssl-ca=" + caPath}
                 : std::vector<std::string>{"--ssl", "--ssl-verify-server-cert", "--ssl-ca=" + caPath};
  if (c.SSL == "disable")
    return mysql ? std::vector<std::string>{"--ssl-mode=DISABLED"} : std::vector<std::string>{"--skip-ssl"};
  // A misspelt mode such as "verfy" ends here as an error, so it cannot turn into a weaker mode
  // unnoticed.
  return fail(errorf("modo de cifrado desconocido: %q", c.SSL));
}

Result<Prepared> prepareMySQL(Workspace& ws, const dbtools::DumpTool& tool, const api::Connection& c,
                              const std::string& database, const std::string& caPath,
                              const std::vector<std::string>& caBundles) {
  // Worked out before the option file is written, so that a wrong mode or a missing CA leaves no
  // file with the password behind.
  auto ssl = mysqlSSLArgs(c, caPath, caBundles);
  if (!ssl) return fail(ssl.error());
  std::string options = "[client]\n";
  options += "host=" + mysqlOptionValue(c.Host) + "\n";
  options += format("port=%d\n", c.Port);
  options += "user=" + mysqlOptionValue(c.Username) + "\n";
  options += "password=" + mysqlOptionValue(c.Password) + "\n";
  // For the host localhost the client programs on Unix would otherwise pick the local socket and
  // ignore the port.
  options += "protocol=tcp\n";
  auto file = ws.write("client.cnf", options);
  if (!file) return fail(file.error());
  Prepared p;
  // The programs accept --defaults-extra-file only as their first argument; anything put before it
  // makes them reject it.
  p.Command = {tool.Path, "--defaults-extra-file=" + *file};
  p.Command.insert(p.Command.end(), kMySQLDumpOptions.begin(), kMySQLDumpOptions.end());
  if (c.Engine == "mysql") p.Command.push_back("--set-gtid-purged=OFF");
  p.Command.insert(p.Command.end(), ssl->begin(), ssl->end());
  // Goes last as a plain argument. ValidDatabaseName has already refused a leading dash, so the
  // name cannot be read as an option.
  p.Command.push_back(database);
  return p;
}

// The password travels in a password file named by PGPASSFILE, not among the arguments. The TLS
// settings go through the environment, while host, port, user and database are arguments.
Result<Prepared> preparePostgres(Workspace& ws, const dbtools::DumpTool& tool, const api::Connection& c,
                                 const std::string& database, std::string caPath,
                                 const std::vector<std::string>& caBundles) {
  auto mode = PostgresSSLMode(c.SSL);
  if (!mode) return fail(errorf("modo de cifrado desconocido: %q", c.SSL));
  if (c.SSL == "verify" && caPath.empty()) {
    // Older pg_dump reads "system" as a file name: hand it the bundle itself.
    auto major = dbtools::Major(tool.Version);
    // Version 16.2 gets "system" and 15.18 gets a bundle's path; a version without a readable
    // major number is treated like an old one.
    if (major && *major >= kSystemRootsSince) {
      caPath = "system";
    } else if (caPath = firstExisting(caBundles); caPath.empty()) {
      return fail(Error(kNoSystemCA));
    }
  }
  // The fields are host, port, database, user and password, and * matches any database. libpq uses
  // the line only if host, port and user match those of the connection, so they must be the same
  // values as in the arguments below.
  std::string line =
      format("%s:%d:*:%s:%s\n", pgpassField(c.Host), c.Port, pgpassField(c.Username), pgpassField(c.Password));
  auto file = ws.write("pgpass", line);
  if (!file) return fail(file.error());
  Prepared p;
  p.Env = {"PGPASSFILE=" + *file, "PGSSLMODE=" + *mode, "PGCONNECT_TIMEOUT=30", "PGAPPNAME=velmora"};
  if (c.SSL == "verify") p.Env.push_back("PGSSLROOTCERT=" + caPath);
  // With --no-password, pg_dump fails when the password file does not serve, instead of waiting at
  // a prompt.
  p.Command = {tool.Path,
               "-Fp",
               "--no-password",
               "--host=" + c.Host,
               format("--port=%d", c.Port),
               "--username=" + c.Username,
               "--dbname=" + database};
  return p;
}

}  // namespace

// The limit is 64 bytes, not characters, and text that is not UTF-8 does not match. The first
// character cannot be a dash or a dot. Leaving out = matters for pg_dump, which reads a --dbname
// containing it as a connection string.
bool ValidDatabaseName(std::string_view name) {
  static const RE2 valid(R"(^[\p{L}\p{N}_$][\p{L}\p{N}_$.-]*$)");
  return name.size() <= 64 && RE2::FullMatch(name, valid);
}

std::optional<std::string> PostgresSSLMode(const std::string& ssl) {
  if (ssl.empty() || ssl == "prefer") return "prefer";
  if (ssl == "require") return "require";
  if (ssl == "verify") return "verify-full";
  if (ssl == "disable") return "disable";
  return std::nullopt;
}

std::string SystemCABundle() { return firstExisting(kSystemCABundles); }

// Gives the part of a version that decides compatibility: "16.2" becomes {16, 0}, "9.6.24" becomes
// {9, 6}, and "devel" gives nothing.
std::optional<pgMajor> postgresMajor(std::string_view version) {
  auto parts = split(version, '.');
  auto number = [](std::string_view p) -> std::optional<int> {
    // Nine digits at most always fit an int, so stoi cannot throw.
    if (p.empty() || p.size() > 9 || p.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::stoi(std::string(p));
  };
  auto first = number(parts.front());
  if (!first) return std::nullopt;
  if (*first >= 10) return pgMajor{*first, 0};
  // 9.6 and the like; a bare 9 counts as 9.0.
  std::optional<int> second = parts.size() > 1 ? number(parts[1]) : std::optional(0);
  return pgMajor{*first, second.value_or(0)};
}

namespace {

// The name, the tool's engine and the line breaks are checked before the first write, because the
// engine functions rely on all three.
Result<Prepared> prepareEngine(Workspace& ws, const dbtools::DumpTool& tool, const api::Connection& conn,
                               const std::string& database, const std::vector<std::string>& caBundles) {
  if (!ValidDatabaseName(database))
    return fail(errorf("el nombre de la base %q tiene caracteres que no se pueden respaldar", database));
  if (tool.Engine != conn.Engine) return fail(errorf("%s no respalda bases %s", tool.Bin, conn.Engine));
  if (!lineSafe(conn.Host) || !lineSafe(conn.Username) || !lineSafe(conn.Password))
    return fail(Error("el host, el usuario y la contraseña de la base no pueden tener saltos de línea"));
  std::string caPath;
  // The CA is written only for verify, and one of nothing but white space counts as none, which
  // leaves caPath empty and sends the engine functions to the system's roots.
  if (std::string_view ca = trim(conn.CACert); conn.SSL == "verify" && !ca.empty()) {
    auto file = ws.write("ca.pem", std::string(ca) + "\n");
    if (!file) return fail(file.error());
    caPath = *file;
  }
  if (conn.Engine == "mysql" || conn.Engine == "mariadb")
    return prepareMySQL(ws, tool, conn, database, caPath, caBundles);
  if (conn.Engine == "postgres") return preparePostgres(ws, tool, conn, database, caPath, caBundles);
  return fail(errorf("el agente no sabe respaldar bases %q", conn.Engine));
}

}  // namespace

Result<Prepared> prepare(Workspace& ws, const dbtools::DumpTool& tool, const api::Connection& conn,
                         const std::string& database, const std::vector<std::string>& caBundles,
                         const std::vector<std::string>& base) {
  auto p = prepareEngine(ws, tool, conn, database, caBundles);
  if (!p) return p;
  p->Env.insert(p->Env.begin(), base.begin(), base.end());
  return p;
}

// Fixes the system's bundles and the program's environment; prepare takes both as parameters so
// that a caller can choose others.
Result<Prepared> Prepare(Workspace& ws, const dbtools::DumpTool& tool, const api::Connection& conn,
                         const std::string& database) {
  return prepare(ws, tool, conn, database, kSystemCABundles, dbtools::ProgramEnvironment());
}

// Compares major versions only, and lets the dump go ahead when either side is unknown: an
// unreadable tool version or a serverMajor of 0 is no error.
Error CheckPostgresVersion(const dbtools::DumpTool& tool, int serverMajor, const std::string& serverVersion) {
  auto have = postgresMajor(tool.Version);
  if (!have || serverMajor <= 0) return {};
  // Before 10 the server's number alone (9) does not tell 9.5 from 9.6: its
  // version text does.
  auto want = serverMajor >= 10 ? std::optional(pgMajor{serverMajor, 0}) : postgresMajor(serverVersion);
  // If the text is unreadable or contradicts the number, the number alone decides: 9 with an empty
  // text asks for 9.0, which a 9.5 pg_dump meets.
  if (!want || want->first != serverMajor) want = pgMajor{serverMajor, 0};
  if (*have >= *want) return {};
  std::string major = want->first >= 10 ? format("%d", want->first) : format("%d.%d", want->first, want->second);
  return errorf(
      "%s %s no puede respaldar un servidor PostgreSQL %s: instalá en este servidor un pg_dump de la versión %s o "
      "posterior",
      tool.Bin, tool.Version, serverVersion, major);
}

Error MissingTool(const std::string& engine, const std::string& folder) {
  std::string program = dbtools::firstCandidate(engine);
  program = program.empty() ? engine : dbtools::fileName(program);
  std::string display = engine == "mysql"      ? "MySQL"
                        : engine == "mariadb"  ? "MariaDB"
                        : engine == "postgres" ? "PostgreSQL"
                                               : engine;
#ifdef _WIN32
  const char* seps = "/\\";
  const char* sep = "\\";
#else
  const char* seps = "/";
  const char* sep = "/";
#endif
  // Separators at the end are cut and one is put back, so "/srv/dump-tools//" is shown as
  // "/srv/dump-tools/" and "/" stays "/".
  std::string dir(trimRight(folder.empty() ? dbtools::DefaultDir() : folder, seps));
  return errorf(
      "este servidor no tiene %s, la herramienta con la que se respaldan las bases %s: instalala o copiala en %s",
      program, display, dir + sep);
}

}  // namespace velmora::dbdump
