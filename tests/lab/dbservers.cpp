/*
 * Runs private database servers out of temporary folders and talks to them through the stock
 * command-line clients. Each start() checks missing(), has prepare() make the folder, port and
 * certificates, builds a data directory with the engine's own installer and hands the server's
 * command to launch(). There the process is kept and the virtual sql() polled until a query
 * succeeds, so sql() must work from dir_ and port_ alone. The destructor goes the other way: the
 * server ends first, then its folder is removed.
 */
#include "tests/lab/dbservers.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/files.h"
#include "base/format.h"
#include "tests/lab/certs.h"
#include "tests/lab/s3lab.h"

namespace velmora::lab {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looked at between attempts in launch(); with the 200 ms pause there, it allows at most 300 of
// them.
constexpr Duration kStartLimit = 60s;

bool root() { return ::geteuid() == 0; }

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'. An empty string becomes '', still one
// argument.
std::string quoteShell(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Error chownTree(const std::string& path, const std::string& user) {
  passwd* pw = ::getpwnam(user.c_str());
  if (!pw) return errorf("no existe el usuario %s", user);
  std::error_code ec;
  // The iterator below yields what is under path, not path itself, hence the separate call.
  // Entries get lchown, which changes a symbolic link and not its target.
  if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return errorf("chown %s", path);
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it); it.increment(ec))
    if (::lchown(it->path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return errorf("chown %s", it->path().string());
  return {};
}

// Runs as the postgres account when this process is root.
Command asPostgres(const std::string& program, std::vector<std::string> args) {
  Command c;
  if (root()) {
    // setpriv replaces itself with the program, so a signal sent to the started process reaches
    // the server. The "--" keeps options such as -D from being read as setpriv's own.
    c.program = "setpriv";
    c.args = {"--reuid=postgres", "--regid=postgres", "--init-groups", "--", program};
    c.args.insert(c.args.end(), args.begin(), args.end());
  } else {
    c.program = program;
    c.args = std::move(args);
  }
  return c;
}

}  // namespace

// Also runs for a lab whose start failed half way: server_ is null if launch() never got a
// process, and dir_ is empty if prepare() never ran.
DatabaseLab::~DatabaseLab() {
  if (server_) {
    std::ignore = server_->signal(stopSignal_);  // gone already: the wait returns at once
    // A server still running after 30 seconds is killed when the context expires, which lets the
    // wait below finish.
    auto [ctx, cancel] = withTimeout({}, 30s);
    auto stopped = ctx.onCancel([p = server_.get()] { p->kill(); });
    std::ignore = server_->wait();  // a test server's exit status is of no interest
    cancel();
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Error DatabaseLab::prepare(const std::string& prefix, const DatabaseLabOptions& opts) {
  dir_ = (fs::temp_directory_path() / (prefix + "-" + *randomHex(6))).string();
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return errorf("creando %s: %s", dir_, ec.message());
  ::chmod(dir_.c_str(), 0700);
  if (opts.tls) {
    fs::create_directories(dir_ + "/certs", ec);
    if (ec) return errorf("creando %s/certs: %s", dir_, ec.message());
    auto certs = makeCerts(dir_ + "/certs", {"localhost"}, {"127.0.0.1"});
    if (!certs) return certs.error();
    caFile_ = certs->caCert;
    certFile_ = certs->serverCert;
    keyFile_ = certs->serverKey;
  }
  // Chosen before the server exists because its command line needs the number, and
  // PostgresLab::sql() uses it too.
  port_ = freePort();
  return {};
}

Error DatabaseLab::launch(Command c, int stopSignal) {
  // Shared, because the sinks go on receiving output after launch() has returned and its locals
  // are gone.
  auto log = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  auto keep = [log, mu](std::string_view s) {
    std::lock_guard l(*mu);
    // The size is tested before appending, so the last piece may pass the limit: 65,535 bytes held
    // plus a piece of 4,096 gives 69,631. Later output is dropped.
    if (log->size() < (64 << 10)) log->append(s);
  };
  c.stdoutSink = keep;
  c.stderrSink = keep;
  c.grace = 10s;
  auto p = Process::start({}, std::move(c));
  if (!p) return p.error();
  // Stored before polling, so that if the server never answers, destroying the lab still stops it.
  server_ = std::move(*p);
  stopSignal_ = stopSignal;
  auto until = std::chrono::steady_clock::now() + kStartLimit;
  Error last;
  while (std::chrono::steady_clock::now() < until) {
    auto ok = sql("SELECT 1");
    if (ok) return {};
    last = ok.error();
    std::this_thread::sleep_for(200ms);
  }
  // The server may still be writing to the log while the message is built.
  std::lock_guard l(*mu);
  return errorf("el servidor no arrancó: %v\n%s", last, *log);
}

Result<std::string> DatabaseLab::run(Command c) const {
  std::string err;
  // The text is used only in the error; on success, warnings from the program are dropped.
  c.stderrSink = [&err](std::string_view s) { err.append(s); };
  auto out = runOutput({}, std::move(c));
  if (!out) return fail(errorf("%w: %s", out.error(), err));
  return out;
}

std::string MariaDBLab::missing() {
  for (const char* p : {"mariadbd", "mariadb-install-db", "mariadb"})
    if (lookPath(p).empty() && lookPath(std::string("/usr/sbin/") + p).empty())
      return std::string(p) + " is not installed (scripts/install-deps installs mariadb-server)";
  return "";
}

Result<std::unique_ptr<MariaDBLab>> MariaDBLab::start(DatabaseLabOptions opts) {
  if (std::string why = missing(); !why.empty()) return fail(Error(why));
  // make_unique cannot reach the private constructor. From here on, every early return destroys
  // the lab and with it the folder.
  std::unique_ptr<MariaDBLab> lab(new MariaDBLab());
  if (Error e = lab->prepare("velmora-mariadb", opts)) return fail(e);
  std::string data = lab->dir_ + "/data";
  Command install;
  install.program = "mariadb-install-db";
  // Temporary files in the server's own folder: servers started at the same
  // time collided in /tmp.
  const std::string tmpdir = "--tmpdir=" + lab->dir_;
  // The "normal" method leaves root without a password, which is how sql() and load() log in.
  // --no-defaults has to come first to be accepted.
  install.args = {"--no-defaults", "--datadir=" + data, "--auth-root-authentication-method=normal", "--skip-test-db",
                  tmpdir};
  if (root()) install.args.push_back("--user=root");
  if (auto r = lab->run(install); !r) return fail(errorf("mariadb-install-db: %w", r.error()));

  std::string server = lookPath("mariadbd").empty() ? "/usr/sbin/mariadbd" : "mariadbd";
  Command c;
  c.program = server;
  c.args = {"--no-defaults", "--datadir=" + data, format("--port=%d", lab->port_), "--bind-address=127.0.0.1",
            "--socket=" + lab->socket(), "--pid-file=" + lab->dir_ + "/mysqld.pid",
            "--log-error=" + lab->dir_ + "/error.log", "--skip-name-resolve", "--innodb-buffer-pool-size=64M",
            // A throw-away server: nothing waits for the disk.
            "--innodb-flush-log-at-trx-commit=0", "--innodb-flush-method=nosync", "--innodb-doublewrite=0",
            "--max-connect-errors=100000", tmpdir};
  // mariadbd refuses to run as root unless told so explicitly.
  if (root()) c.args.push_back("--user=root");
  if (opts.tls)
    c.args.insert(c.args.end(),
                  {"--ssl-ca=" + lab->caFile_, "--ssl-cert=" + lab->certFile_, "--ssl-key=" + lab->keyFile_});
  if (Error e = lab->launch(std::move(c), SIGTERM)) return fail(e);
  return lab;
}

Result<std::string> MariaDBLab::sql(const std::string& statements, const std::string& database) const {
  Command c;
  c.program = "mariadb";
  // --batch separates columns with tabs and escapes tabs and newlines inside values, so each row
  // stays on one line.
  c.args = {"--no-defaults",
            "--socket=" + socket(),
            "--user=root",
            "--batch",
            "--skip-column-names",
            "--default-character-set=utf8mb4",
            "--execute=" + statements};
  if (!database.empty()) c.args.push_back(database);
  return run(std::move(c));
}

Error MariaDBLab::load(const std::string& file, const std::string& database) const {
  Command c;
  c.program = "sh";
  // The shell is there for the input redirection; exec makes the client's exit status the one
  // run() sees.
  c.args = {"-c", "exec mariadb --no-defaults --socket=" + quoteShell(socket()) +
                      " --user=root --default-character-set=utf8mb4 " + quoteShell(database) + " < " +
                      quoteShell(file)};
  auto r = run(std::move(c));
  return r ? Error() : r.error();
}

std::string PostgresLab::binDir() {
  std::string best;
  int bestVersion = -1;
  std::error_code ec;
  // With ec, a folder that does not exist gives an empty loop instead of an exception, and the
  // result is "".
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!fs::exists(e.path() / "bin" / "postgres") || !fs::exists(e.path() / "bin" / "initdb")) continue;
    // Compared as numbers: as text, "9" would beat "15".
    if (int v = std::stoi(name); v > bestVersion) {
      bestVersion = v;
      best = (e.path() / "bin").string();
    }
  }
  return best;
}

std::string PostgresLab::missing() {
  if (binDir().empty()) return "the PostgreSQL server is not installed (scripts/install-deps installs postgresql)";
  if (lookPath("psql").empty()) return "psql is not installed (scripts/install-deps installs postgresql-client)";
  if (root() && !::getpwnam("postgres")) return "there is no postgres account to run the server as";
  return "";
}

Result<std::unique_ptr<PostgresLab>> PostgresLab::start(DatabaseLabOptions opts) {
  if (std::string why = missing(); !why.empty()) return fail(Error(why));
  std::unique_ptr<PostgresLab> lab(new PostgresLab());
  if (Error e = lab->prepare("velmora-postgres", opts)) return fail(e);
  std::string data = lab->dir_ + "/data";
  if (Error e = writeFileAtomic(lab->dir_, "pwfile", "lab-admin-pw\n")) return fail(e);
  // Must follow the writing of the certificates and pwfile: the folder has mode 0700, so the
  // postgres account could neither enter it nor read them otherwise. The data directory comes
  // later, made by initdb under that account.
  if (root())
    if (Error e = chownTree(lab->dir_, "postgres")) return fail(e);
  // Connections through the socket need no password, which sql() and load() rely on; those over
  // TCP must give the one in pwfile.
  Command init = asPostgres(binDir() + "/initdb",
                            {"-D", data, "-U", "postgres", "--auth-local=trust", "--auth-host=scram-sha-256",
                             "--pwfile=" + lab->dir_ + "/pwfile", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"});
  if (auto r = lab->run(init); !r) return fail(errorf("initdb: %w", r.error()));
  // -k puts the socket in the lab's folder, where sql() and load() look for it.
  std::vector<std::string> args = {"-D", data,        "-p", std::to_string(lab->port_),
                                   "-k", lab->dir_,   "-c", "listen_addresses=127.0.0.1",
                                   "-c", "fsync=off", "-c", "max_connections=200"};
  if (opts.tls)
    args.insert(args.end(),
                {"-c", "ssl=on", "-c", "ssl_cert_file=" + lab->certFile_, "-c", "ssl_key_file=" + lab->keyFile_});
  // SIGINT asks for a fast shutdown, which disconnects clients. SIGTERM would wait for them to
  // leave, and one open connection could hold the destructor until its kill.
  if (Error e = lab->launch(asPostgres(binDir() + "/postgres", args), SIGINT)) return fail(e);
  return lab;
}

Result<std::string> PostgresLab::sql(const std::string& statements, const std::string& database) const {
  Command c;
  c.program = "psql";
  // A host that starts with a slash is a socket folder to psql, and the port is part of the
  // socket's file name. Several statements in one -c share a transaction unless they manage their
  // own, so CREATE DATABASE has to be sent alone.
  c.args = {"-X", "-q",       "-A", "-t",
            "-F", "\t",       "-v", "ON_ERROR_STOP=1",
            "-h", dir_,       "-p", std::to_string(port_),
            "-U", "postgres", "-d", database.empty() ? "postgres" : database,
            "-c", statements};
  return run(std::move(c));
}

Error PostgresLab::load(const std::string& file, const std::string& database) const {
  Command c;
  c.program = "psql";
  // Without ON_ERROR_STOP, psql would carry on past a failed statement in the file and still exit
  // with 0, and load() would report success.
  c.args = {"-X", "-q",       "-v", "ON_ERROR_STOP=1", "-h", dir_, "-p", std::to_string(port_),
            "-U", "postgres", "-d", database,          "-f", file};
  auto r = run(std::move(c));
  return r ? Error() : r.error();
}

}  // namespace velmora::lab
