// Database backups end to end: the built agent, the fake API over HTTPS, the
// real restic and S3 storage over TLS, real MariaDB and PostgreSQL servers
// and their own dump programs.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <tuple>

#include "base/format.h"
#include "tests/integration/database/fixture.h"
#include "tests/support/secretscan.h"

namespace velmora::dbtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Rows with non-ASCII text and binary data (every awkward byte of a dump:
// NUL, CR, LF, backslash, quotes).
const char kMariaDBRows[] =
    "CREATE TABLE productos (id INT PRIMARY KEY, nombre VARCHAR(100), foto BLOB) CHARACTER SET utf8mb4;"
    "INSERT INTO productos VALUES (1, 'ñandú café 日本語 🚀', UNHEX('00FF0D0A5C272200')),"
    " (2, 'línea\\nnueva \\'comillas\\'', NULL), (3, 'Ünïcödé', UNHEX(REPEAT('DEADBEEF00', 300)));";
// The same three rows as kMariaDBRows, in PostgreSQL's dialect: E'' is what turns the backslash
// and n into a real line feed, and decode() builds the bytes, 300 times 5 = 1500 of them in row 3.
// The administrator creates the table, so it is handed to backup, the account the dump runs as,
// which could not read it otherwise.
const char kPostgresRows[] =
    "CREATE TABLE productos (id INT PRIMARY KEY, nombre TEXT, foto BYTEA);"
    "INSERT INTO productos VALUES (1, 'ñandú café 日本語 🚀', decode('00ff0d0a5c272200', 'hex')),"
    " (2, E'línea\\nnueva ''comillas''', NULL), (3, 'Ünïcödé', decode(repeat('deadbeef00', 300), 'hex'));"
    "ALTER TABLE productos OWNER TO backup;";

// A file that does not exist reads as "", so a caller has to look for something it expects before
// it trusts the absence of anything else.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// With no space or line feed in s, find_first_of gives npos and the whole string comes back.
std::string firstWord(const std::string& s) { return s.substr(0, s.find_first_of(" \n")); }

// Keeps the order of the result, so comparing with a literal vector also checks the order in which
// the databases were reported.
std::vector<std::string> snapshotPaths(const Json& result) {
  std::vector<std::string> out;
  for (const auto& s : result["snapshots"]) out.push_back(s["paths"][0]);
  return out;
}

// The first snapshot that carries the database's name wins; "" means that the result reported none
// for it.
std::string snapshotOf(const Json& result, const std::string& database) {
  for (const auto& s : result["snapshots"])
    if (s["database"] == database) return s["resticSnapshotId"];
  return "";
}

// A tool-folder copy of a dump program that lingers a moment before it
// starts, so that a watch of the command lines cannot miss it.
std::string slowly(const std::string& program) { return "sleep 0.3\nexec " + program + " \"$@\"\n"; }

// Holds what does not depend on the engine. Each derived suite keeps its own static Servers, since
// the lab starts once per suite while a fixture object is made for each test.
class DatabaseBackup : public ::testing::Test {
 protected:
  // Failure travels in s.missing, not in a return value: the caller must look at it before it
  // starts a database server, and s.s3 is set only when it stays empty.
  static void startStorage(Servers& s) {
    if (access("/usr/local/bin/restic", X_OK) != 0) {
      s.missing = "restic is not installed in /usr/local/bin (scripts/install-deps)";
      return;
    }
    // The assignment is the initializer of the if: the reason is stored first and then tested, so
    // a non-empty one is already in place for the caller when this returns.
    if (s.missing = lab::S3Lab::missing(); !s.missing.empty()) return;
    auto s3 = lab::S3Lab::start();
    if (!s3)
      s.missing = "s3rver did not start: " + s3.error().text();
    else
      s.s3 = std::move(*s3);
  }

  // Restores one database's snapshot with `restic dump` into a fresh
  // database and compares its rows with the original's.
  void expectRoundTrip(AgentRun& run, const lab::DatabaseLab& db, const std::string& snapshot,
                       const std::string& database, const std::string& select) {
    // The dump sits at the root of the snapshot under the database's name, "/tienda.sql" for
    // tienda, the same path that snapshotPaths reports. A failed ASSERT here leaves this helper
    // but not the test that called it.
    auto dump = run.restic({"dump", snapshot, "/" + database + ".sql"});
    ASSERT_TRUE(dump) << dump.error().text();
    std::string file = run.dir() + "/" + database + ".sql";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before db.load reads it. Binary mode keeps the dump's bytes as restic returned them.
    std::ofstream(file, std::ios::binary) << *dump;
    std::string copy = database + "_copia";
    // The copy must exist before the guard below is declared: from then on every return, a failed
    // ASSERT included, drops it.
    ASSERT_TRUE(db.sql("CREATE DATABASE " + copy));
    // Gone again whatever happens, so that no later test sees it.
    struct Drop {
      const lab::DatabaseLab& db;
      std::string name;
      // A destructor has nobody to hand an error to, so the outcome of the drop is discarded.
      ~Drop() { std::ignore = db.sql("DROP DATABASE " + name); }
    } drop{db, copy};
    // An Error converts to true when something went wrong, hence the ASSERT_FALSE.
    Error loaded = db.load(file, copy);
    ASSERT_FALSE(loaded) << loaded.text();
    // Both sides go through the same query and the same client, so any difference comes from the
    // dump and its restore. The query needs an ORDER BY, because row order is not guaranteed
    // without one.
    auto original = db.sql(select, database), restored = db.sql(select, copy);
    ASSERT_TRUE(original) << original.error().text();
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(*restored, *original);
    // Equality alone would also hold for two results that were empty or damaged in the same way;
    // this pins the original to the text that was inserted.
    EXPECT_NE(original->find("ñandú café 日本語 🚀"), std::string::npos) << *original;
  }

  // Call it once the result has arrived: it ends the watch, and the agent's log is searched as it
  // stands at that moment. `sign` is an argument of the dump's command line that shows the dump
  // was really observed.
  void expectNoSecretAnywhere(AgentRun& run, CommandLineWatch& watch, const std::string& sign) {
    // Stopping comes first because it joins the watching thread, so saw() then looks through the
    // complete set.
    auto leaked = watch.stop(kPassword);
    EXPECT_TRUE(watch.saw(sign)) << "the watch never saw the dump run";
    // The message is evaluated only when the check fails, which is when leaked has a front to
    // print.
    EXPECT_TRUE(leaked.empty()) << leaked.front();
    EXPECT_EQ(run.agent().log().text().find(kPassword), std::string::npos);
  }
};

class MariaDBBackup : public DatabaseBackup {
 protected:
  static void SetUpTestSuite() {
    // Created before anything can return early, because SetUp reads s_->missing even when the lab
    // did not start.
    s_ = new Servers;
    startStorage(*s_);
    if (!s_->missing.empty()) return;
    // The literal function escapes the quote and the backslash of kPassword, which would otherwise
    // end or change the SQL string. '%' lets the account connect from any host.
    std::string sql = "CREATE USER 'backup'@'%' IDENTIFIED BY " + mariadbLiteral(kPassword) + ";";
    for (const char* name : {"tienda", "ventas", "clientes"})
      sql += format("CREATE DATABASE %s CHARACTER SET utf8mb4; GRANT ALL ON %s.* TO 'backup'@'%%';", name, name);
    // ventas gets one small table and clientes stays empty, so the run over all databases also
    // covers a database without tables.
    sql += "CREATE TABLE ventas.t (id INT); INSERT INTO ventas.t VALUES (1);";
    // The order matters: the first group creates tienda, and the second runs inside it.
    startServer(*s_, "mariadb", true, {{sql, ""}, {kMariaDBRows, "tienda"}});
  }
  static void TearDownTestSuite() {
    // Deleting the Servers releases the servers and the storage it owns; the pointer is static and
    // would otherwise keep them until the process ends.
    delete s_;
    s_ = nullptr;
  }
  // SetUpTestSuite merely records why the lab is unavailable; each test consults that reason here,
  // before its body uses db() or s3.
  void SetUp() override { REQUIRE_LAB(s_->missing); }
  lab::MariaDBLab& db() { return *s_->mariadb; }

  static inline Servers* s_ = nullptr;
};

TEST_F(MariaDBBackup, AllDatabasesOneSnapshotEachRestoredRowForRowWithoutThePasswordInSight) {
  AgentRun run(s_->s3.get());
  // The wrapper takes the real program's name in the tools folder and runs the real one by its
  // full path. While it sleeps, the shell's own command line already carries the dump's arguments,
  // and a scan every 5 ms has about 300 / 5 = 60 chances to see them.
  run.tool("mariadb-dump", slowly("/usr/bin/mariadb-dump"));
  run.start();
  // Watching begins before the job is queued, so no dump can start unobserved.
  CommandLineWatch watch;
  run.api().addJob(databaseJob("run-all", connectionOf(db(), "require"), {{"mode", "all"}}));
  auto res = run.result("run-all");
  ASSERT_TRUE(res) << run.agent().log().text();
  expectNoSecretAnywhere(run, watch, "--defaults-extra-file=");

  EXPECT_EQ((*res)["status"], "succeeded") << res->dump();
  EXPECT_EQ((*res)["errors"], Json::array());
  // One per database dumped: tienda, ventas and clientes.
  EXPECT_EQ((*res)["filesProcessed"], 3);
  // information_schema is left out; the account sees no other system database.
  EXPECT_EQ(snapshotPaths(*res), (std::vector<std::string>{"/clientes.sql", "/tienda.sql", "/ventas.sql"}));
  for (const auto& s : (*res)["snapshots"]) {
    EXPECT_EQ(s["fileCount"], 1);
    EXPECT_EQ(s["repository"], run.key());
  }
  // Asks the repository itself, so that the snapshots the agent reported are checked against those
  // stored. --no-lock lets restic read without writing a lock there.
  auto listed = run.restic({"snapshots", "--json", "--no-lock"});
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(Json::parse(*listed).size(), 3u);
  EXPECT_TRUE(run.leftoverWorkspaces().empty());

  expectRoundTrip(run, db(), snapshotOf(*res, "tienda"), "tienda",
                  "SELECT id, nombre, HEX(foto) FROM productos ORDER BY id");
}

TEST_F(MariaDBBackup, WithoutADumpProgramForTheEngineTheJobNamesWhatToInstall) {
  // Debian's mysqldump is MariaDB's, which never serves the "mysql" engine.
  AgentRun run(s_->s3.get());
  // No tool() call comes before this, so the tools folder is still empty when the agent starts.
  run.start();
  Json conn = connectionOf(db(), "require");
  // Only the engine's name changes; host, port and account still belong to the MariaDB server.
  conn["engine"] = "mysql";
  run.api().addJob(databaseJob("run-mysql", conn, {{"mode", "single"}, {"name", "tienda"}}));
  auto res = run.result("run-mysql");
  ASSERT_TRUE(res) << run.agent().log().text();
  EXPECT_EQ((*res)["status"], "failed");
  // The folder named is the one the agent searches, not the default one.
  EXPECT_EQ((*res)["errors"],
            Json::array({"este servidor no tiene mysqldump, la herramienta con la que se respaldan las bases MySQL: "
                         "instalala o copiala en " +
                         run.tools() + "/"}));
  EXPECT_TRUE(run.leftoverWorkspaces().empty());
}

class PostgresBackup : public DatabaseBackup {
 protected:
  static void SetUpTestSuite() {
    s_ = new Servers;
    startStorage(*s_);
    if (!s_->missing.empty()) return;
    // quiebra lies between postgres and tienda, and the account may not
    // connect to it: its dump fails in the middle of the run.
    startServer(*s_, "postgres", true,
                {{"CREATE ROLE backup LOGIN PASSWORD " + postgresLiteral(kPassword), ""},
                 {"CREATE DATABASE tienda", ""},
                 {"CREATE DATABASE quiebra", ""},
                 {"REVOKE CONNECT ON DATABASE quiebra FROM PUBLIC", ""},
                 {kPostgresRows, "tienda"}});
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override { REQUIRE_LAB(s_->missing); }
  lab::PostgresLab& db() { return *s_->postgres; }
  // The full path keeps a wrapper that is itself called pg_dump from starting itself again.
  std::string pgDump() const { return lab::PostgresLab::binDir() + "/pg_dump"; }
  std::string serverVersion() {
    auto v = db().sql("SHOW server_version");
    return v ? firstWord(*v) : "";
  }

  static inline Servers* s_ = nullptr;
};

TEST_F(PostgresBackup, OneDatabaseOverVerifiedTLSRestoredRowForRowWithoutThePasswordInSight) {
  AgentRun run(s_->s3.get());
  run.tool("pg_dump", slowly(pgDump()));
  run.start();
  CommandLineWatch watch;
  // "verify" has the server's certificate checked, so the policy must carry the CA that the lab's
  // server was started with.
  Json conn = connectionOf(db(), "verify");
  conn["caCert"] = readFile(db().caFile());
  run.api().addJob(databaseJob("run-pg", conn, {{"mode", "single"}, {"name", "tienda"}}));
  auto res = run.result("run-pg");
  ASSERT_TRUE(res) << run.agent().log().text();
  expectNoSecretAnywhere(run, watch, "--dbname=tienda");

  EXPECT_EQ((*res)["status"], "succeeded") << res->dump();
  EXPECT_EQ(snapshotPaths(*res), std::vector<std::string>{"/tienda.sql"});
  EXPECT_TRUE(run.leftoverWorkspaces().empty());
  expectRoundTrip(run, db(), snapshotOf(*res, "tienda"), "tienda",
                  "SELECT id, nombre, encode(foto, 'hex') FROM productos ORDER BY id");
}

TEST_F(PostgresBackup, TheDumpProgramAndItsVersionProbeSeeNoSecretOfTheAgent) {
  AgentRun run(s_->s3.get());
  // Two files, because the agent runs the program both to ask its version and to dump: the script
  // picks one by its first argument, and a single file would keep just the later environment.
  std::string probe = run.dir() + "/probe.env", dump = run.dir() + "/dump.env";
  run.tool("pg_dump", "case \"$1\" in --version) env > " + probe + ";; *) env > " + dump + ";; esac\nexec " + pgDump() +
                          " \"$@\"\n");
  run.start();
  run.api().addJob(databaseJob("run-env", connectionOf(db(), "require"), {{"mode", "single"}, {"name", "tienda"}}));
  auto res = run.result("run-env");
  ASSERT_TRUE(res) << run.agent().log().text();
  EXPECT_EQ((*res)["status"], "succeeded") << res->dump();
  std::string probed = readFile(probe), dumped = readFile(dump);
  std::cout << "--version:\n" << probed << "dump:\n" << dumped;
  // These two checks give the later ones their meaning: a script that never ran leaves no file,
  // which reads as "" and would pass every search for a secret.
  ASSERT_NE(probed.find("PATH="), std::string::npos) << "the probe never ran";
  ASSERT_NE(dumped.find("PGPASSFILE="), std::string::npos) << "the dump never ran";
  const Json& creds = run.api().options().credentials;
  testing::expectNoSecrets(
      {testing::kRegistrationToken, run.api().options().agentToken, creds["repositoryPassword"].get<std::string>(),
       creds["secretAccessKey"].get<std::string>(), creds["sessionToken"].get<std::string>(), kPassword},
      {{"the version probe's environment", probed}, {"the dump program's environment", dumped}});
  // Nor the variables that carry the credentials endpoint's and the upload
  // proxy's tokens.
  for (const auto& [name, text] : {std::pair{"probe", probed}, std::pair{"dump", dumped}})
    for (const char* var : {"VELMORA_", "RESTIC_", "AWS_", "HTTP_PROXY", "HTTPS_PROXY", "HOME="})
      EXPECT_EQ(("\n" + text).find(std::string("\n") + var), std::string::npos) << name << " has " << var;
}

// The account sees three databases, taken in the order postgres, quiebra, tienda. That tienda has
// a snapshot shows that the run goes on after quiebra fails.
TEST_F(PostgresBackup, ADatabaseFailingInTheMiddleLeavesTheRunPartial) {
  AgentRun run(s_->s3.get());
  run.start();
  run.api().addJob(databaseJob("run-partial", connectionOf(db(), "require"), {{"mode", "all"}}));
  auto res = run.result("run-partial");
  ASSERT_TRUE(res) << run.agent().log().text();
  EXPECT_EQ((*res)["status"], "partial") << res->dump();
  EXPECT_EQ((*res)["filesProcessed"], 2);
  EXPECT_EQ(snapshotPaths(*res), (std::vector<std::string>{"/postgres.sql", "/tienda.sql"}));
  // An ASSERT, since the next line indexes the first error.
  ASSERT_EQ((*res)["errors"].size(), 1u) << res->dump();
  EXPECT_TRUE((*res)["errors"][0].get<std::string>().starts_with("quiebra: el dump falló: ")) << res->dump();
  EXPECT_TRUE(run.leftoverWorkspaces().empty());
}

TEST_F(PostgresBackup, APgDumpOlderThanTheServerIsRefusedWithTheVersionToInstall) {
  AgentRun run(s_->s3.get());
  // Prints this version whatever its arguments are and never dumps, so the refusal has to come
  // from comparing versions.
  run.tool("pg_dump", "echo 'pg_dump (PostgreSQL) 9.6.24'\n");
  run.start();
  run.api().addJob(databaseJob("run-old", connectionOf(db(), "require"), {{"mode", "single"}, {"name", "tienda"}}));
  auto res = run.result("run-old");
  ASSERT_TRUE(res) << run.agent().log().text();
  // The message needs the version twice. For a server that answers "15.8 (Debian ...)", firstWord
  // leaves "15.8" for the text, and std::stoi stops at the dot and gives 15 for the version to
  // install.
  std::string version = serverVersion();
  EXPECT_EQ((*res)["status"], "failed");
  EXPECT_EQ((*res)["errors"],
            Json::array({format("pg_dump 9.6.24 no puede respaldar un servidor PostgreSQL %s: instalá en este servidor "
                                "un pg_dump de la versión %d o posterior",
                                version, std::stoi(version))}));
  EXPECT_TRUE(run.leftoverWorkspaces().empty());
}

TEST_F(PostgresBackup, CancellingDuringADumpEndsAtOnceWithTheCountsSoFar) {
  AgentRun run(s_->s3.get());
  // The script touches this file just before it sleeps, so its existence proves that the second
  // dump is running. exec puts the sleep in the shell's place, so stopping the dump's process
  // stops the sleep itself.
  std::string started = run.dir() + "/quiebra-started";
  // The second database's dump hangs until the cancellation stops it.
  run.tool("pg_dump", "case \"$*\" in *--dbname=quiebra*) touch " + started + "; exec sleep 120;; esac\nexec " +
                          pgDump() + " \"$@\"\n");
  run.start();
  run.api().addJob(databaseJob("run-cancel", connectionOf(db(), "require"), {{"mode", "all"}}));
  // The predicate ignores what waitFor passes and looks at the disk. Cancelling earlier could
  // catch the run before the postgres snapshot was made, and the counts below would not hold.
  ASSERT_TRUE(run.api().waitFor([&](const auto&) { return fs::exists(started); }, 60s)) << run.agent().log().text();
  auto asked = std::chrono::steady_clock::now();
  run.api().cancelRun("run-cancel");
  auto res = run.result("run-cancel", 30s);
  ASSERT_TRUE(res) << run.agent().log().text();
  // 10 s is far below the 120 s of the sleep, so a run that waited for the dump to finish fails
  // here. The result may take up to 30 s to arrive, which tells a slow cancellation from a missing
  // result.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ((*res)["status"], "cancelled") << res->dump();
  EXPECT_EQ((*res)["errors"], Json::array());
  // postgres was finished, quiebra was interrupted and tienda not begun; an interrupted dump
  // counts neither here nor among the errors.
  EXPECT_EQ((*res)["filesProcessed"], 1);
  auto listed = run.restic({"snapshots", "--json", "--no-lock"});
  ASSERT_TRUE(listed) << listed.error().text();
  Json snapshots = Json::parse(*listed);
  ASSERT_EQ(snapshots.size(), 1u) << "tienda is never attempted";
  // The first database's snapshot is in the repository, and the API learns it.
  std::cout << "cancelled result: " << res->dump() << "\n";
  ASSERT_EQ((*res)["snapshots"].size(), 1u) << res->dump();
  EXPECT_EQ((*res)["snapshots"][0]["database"], "postgres");
  EXPECT_EQ((*res)["snapshots"][0]["resticSnapshotId"], snapshots[0]["id"]);
  EXPECT_TRUE(run.leftoverWorkspaces().empty());
}

}  // namespace
}  // namespace velmora::dbtest
