/*
 * Checks the credential workspace, the command lines and environments built for each engine, and
 * the Spanish messages the user reads. No dump program or server is run: tools are plain
 * descriptions with a made-up path and version, while the credential files are really written to
 * temporary folders and read back. Most checks are tables of cases whose expected texts are spelt
 * out in full, so a changed message or option order fails here. The PrepareTest cases share a
 * fixture, and file names in them depend on how many files the workspace has already written.
 */
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "dbdump/internal.h"
#include "dbdump/privatefiles.h"
#include "tests/support/tempdir.h"

namespace velmora::dbdump {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Owner-only permissions are a POSIX mode here; on Windows they are the
// folder's access list (fsperm's tests).
void expectMode(const std::string& path, unsigned mode) {
#ifdef _WIN32
  (void)path, (void)mode;
#else
  // Compares the whole mode, so a single extra bit for group or others fails too. fs::perms has
  // the same values as the POSIX bits, which is why the octal number can be cast.
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(mode)) << path;
#endif
}

// Built as text with the platform's separator, because the results are compared as strings and not
// as paths.
std::string inFolder(const std::string& dir, const std::string& name) { return dir + kPathSeparator + name; }

// directory_iterator gives no fixed order, so the names are sorted before they are compared with a
// list.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Workspace, PrivateFolderWithNumberedOwnerOnlyFilesGoneWhenClosed) {
  velmora::testing::TempDir parent("velmora-ws");
  std::string dir;
  {
    auto ws = Workspace::New(parent.path());
    ASSERT_TRUE(ws) << ws.error().text();
    dir = ws->dir();
    EXPECT_THAT(fs::path(dir).filename().string(), StartsWith("velmora-db-"));
    EXPECT_EQ(fs::path(dir).parent_path(), fs::path(parent.path()));
    expectMode(dir, 0700);
    auto a = ws->write("ca.pem", "A");
    auto b = ws->write("client.cnf", "B");
    ASSERT_TRUE(a && b);
    // The number comes from one count for the whole workspace, not one for each name, so the
    // second file is 2 although its name is new.
    EXPECT_EQ(*a, inFolder(dir, "1-ca.pem"));
    EXPECT_EQ(*b, inFolder(dir, "2-client.cnf"));
    expectMode(*b, 0600);
    EXPECT_EQ(*readFile(*b), "B");

    // The move has to carry the count along with the folder: the next file is 3, not 1. After it,
    // the folder belongs to moved alone.
    Workspace moved = std::move(*ws);
    EXPECT_EQ(*moved.write("pgpass", "C"), inFolder(dir, "3-pgpass"));
    // An Error is true when it holds a failure, so EXPECT_FALSE here means that closing went well.
    EXPECT_FALSE(moved.Close());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(moved.Close());  // twice is harmless
  }
  // Without Close the folder goes with the value.
  {
    auto ws = Workspace::New(parent.path());
    ASSERT_TRUE(ws);
    dir = ws->dir();
    ASSERT_TRUE(ws->write("pgpass", "x"));
  }
  // The inner block has ended without a Close, so only the destructor can have removed the folder
  // and the password file in it.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_empty(parent.path()));
}

TEST(Workspace, FailuresNameWhatWasBeingDone) {
  // The parent does not exist, so no folder can be made in it. Only the start of the message is
  // compared, since the system's reason follows and differs between platforms.
  auto missing = Workspace::New("/nonexistent/velmora");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("no se pudo crear la carpeta temporal de las credenciales: "));

  velmora::testing::TempDir parent("velmora-ws");
  auto ws = Workspace::New(parent.path());
  ASSERT_TRUE(ws);
  // Taking the folder away behind the workspace's back makes the next write fail. The message must
  // carry the name the caller gave, without the number put before it on disk.
  fs::remove_all(ws->dir());
  auto w = ws->write("client.cnf", "x");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().text(), StartsWith("no se pudo escribir client.cnf: "));
}

TEST(ValidDatabaseName, AcceptsUnicodeLettersDigitsAndAFewSigns) {
  // The two long cases show that bytes are counted: 64 times "a" passes, while 32 + 1 + 31
  // characters with an "ñ" in the middle are also 64 characters but 65 bytes, and fail.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"ventas", true},
      {"Año_2024$.copia-1", true},
      {"日本語", true},
      {"١٢٣", true},  // digits of another script
      {"_x", true},
      {"$x", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {std::string(32, 'a') + "ñ" + std::string(31, 'a'), false},  // 65 bytes
      {"", false},
      {".x", false},
      {"-x", false},
      {"a b", false},
      {"a'b", false},
      {"a\"b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a;b", false},
      {"a=b", false},
      {"a\nb", false},
      {"a\xff", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidDatabaseName(c.name), c.ok);
  }
}

// Each test gets a new parent folder and workspace, so its file numbers start at 1. ws_ is
// declared after parent_ and is therefore destroyed first, while the parent folder still exists.
class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = Workspace::New(parent_.path());
    ASSERT_TRUE(ws);
    ws_.emplace(std::move(*ws));
    std::ofstream(parent_.file("bundle.crt")) << "bundle";
  }
  // An empty list of bundles is replaced by the fixture's bundle. A test that wants no CA to be
  // found must pass a path that does not exist. No base environment is given, so Env holds only
  // what the engine's own preparation adds.
  Result<Prepared> prep(const dbtools::DumpTool& tool, const api::Connection& c, const std::string& db,
                        std::vector<std::string> bundles = {}) {
    if (bundles.empty()) bundles = {parent_.file("bundle.crt")};
    return prepare(*ws_, tool, c, db, bundles);
  }
  std::string file(const std::string& name) const { return inFolder(ws_->dir(), name); }

  velmora::testing::TempDir parent_{"velmora-prep"};
  std::optional<Workspace> ws_;
  dbtools::DumpTool mysqldump{"mysql", "mysqldump", "8.0.36", "/usr/bin/mysqldump"};
  dbtools::DumpTool mariadbDump{"mariadb", "mariadb-dump", "10.11.6", "/usr/bin/mariadb-dump"};
  dbtools::DumpTool pgDump{"postgres", "pg_dump", "16.2", "/usr/lib/postgresql/16/bin/pg_dump"};
};

TEST_F(PrepareTest, MySQLWithCAWritesNumberedFilesAcrossDatabases) {
  // The password holds a quote and a backslash to exercise the escaping, and the CA has blanks
  // around it to exercise the trimming.
  api::Connection c{"mysql", "db.example", 3306, "backup", R"(p"a\ss)", "verify", "  -----BEGIN CA-----\n  \n"};
  auto first = prep(mysqldump, c, "ventas");
  ASSERT_TRUE(first) << first.error().text();
  // The CA is written before the option file, hence 1 and 2. The order is part of the check: the
  // option file first, the database last.
  EXPECT_THAT(first->Command,
              ElementsAre("/usr/bin/mysqldump", "--defaults-extra-file=" + file("2-client.cnf"), "--single-transaction",
                          "--quick", "--routines", "--triggers", "--events", "--hex-blob", "--set-gtid-purged=OFF",
                          "--ssl-mode=VERIFY_IDENTITY", "--ssl-ca=" + file("1-ca.pem"), "ventas"));
  EXPECT_TRUE(first->Env.empty());
  EXPECT_EQ(*readFile(file("1-ca.pem")), "-----BEGIN CA-----\n");
  EXPECT_EQ(*readFile(file("2-client.cnf")),
            "[client]\nhost=\"db.example\"\nport=3306\nuser=\"backup\"\npassword=\"p\\\"a\\\\ss\"\nprotocol=tcp\n");
  // A second database in the same workspace writes its own pair of files, 3 and 4, and leaves the
  // first pair in place for the first command.
  auto second = prep(mysqldump, c, "compras");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Command[1], "--defaults-extra-file=" + file("4-client.cnf"));
  EXPECT_THAT(filesIn(ws_->dir()), ElementsAre("1-ca.pem", "2-client.cnf", "3-ca.pem", "4-client.cnf"));
  for (const auto& f : filesIn(ws_->dir())) expectMode(file(f), 0600);
}

TEST_F(PrepareTest, SSLOptionsFollowTheModeAndTheEngine) {
  struct Case {
    std::string ssl;
    std::vector<std::string> mysql, mariadb;
  } cases[] = {
      {"", {"--ssl-mode=PREFERRED"}, {"--skip-ssl-verify-server-cert"}},
      {"prefer", {"--ssl-mode=PREFERRED"}, {"--skip-ssl-verify-server-cert"}},
      {"require", {"--ssl-mode=REQUIRED"}, {"--ssl", "--skip-ssl-verify-server-cert"}},
      {"disable", {"--ssl-mode=DISABLED"}, {"--skip-ssl"}},
      // No CA in the policy: the system's bundle.
      {"verify",
       {"--ssl-mode=VERIFY_IDENTITY", "--ssl-ca=" + parent_.file("bundle.crt")},
       {"--ssl", "--ssl-verify-server-cert", "--ssl-ca=" + parent_.file("bundle.crt")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ssl=" + c.ssl);
    api::Connection my{"mysql", "h", 3306, "u", "p", c.ssl, "   "};  // a blank CA counts as none
    auto m = prep(mysqldump, my, "db");
    ASSERT_TRUE(m) << m.error().text();
    // The path, the option file and the six common options fill places 0 to 7 and
    // --set-gtid-purged is at 8, so the TLS options run from 9 up to the database at the end.
    std::vector<std::string> tail(m->Command.begin() + 9, m->Command.end() - 1);
    EXPECT_EQ(m->Command[8], "--set-gtid-purged=OFF");
    EXPECT_THAT(tail, ElementsAreArray(c.mysql));

    api::Connection maria{"mariadb", "h", 3306, "u", "p", c.ssl, ""};
    auto d = prep(mariadbDump, maria, "db");
    ASSERT_TRUE(d) << d.error().text();
    // Without --set-gtid-purged the TLS options start one place earlier, at 8.
    std::vector<std::string> dtail(d->Command.begin() + 8, d->Command.end() - 1);
    EXPECT_THAT(dtail, ElementsAreArray(c.mariadb));
    for (const auto& arg : d->Command) EXPECT_NE(arg, "--set-gtid-purged=OFF");
  }
}

TEST_F(PrepareTest, PostgresPasswordFileEnvironmentAndArguments) {
  // Host and user contain the separator of the password file, and the password both the separator
  // and the escape character.
  api::Connection c{"postgres", "db:5", 5432, "us:er", R"(pa:ss\w)", "require", ""};
  auto p = prep(pgDump, c, "ventas");
  ASSERT_TRUE(p) << p.error().text();
  // The arguments carry host and user as they are; only the password file escapes them.
  EXPECT_THAT(p->Command, ElementsAre("/usr/lib/postgresql/16/bin/pg_dump", "-Fp", "--no-password", "--host=db:5",
                                      "--port=5432", "--username=us:er", "--dbname=ventas"));
  EXPECT_THAT(p->Env, ElementsAre("PGPASSFILE=" + file("1-pgpass"), "PGSSLMODE=require", "PGCONNECT_TIMEOUT=30",
                                  "PGAPPNAME=velmora"));
  // Each colon inside a field and each backslash gains a backslash: pa:ss\w becomes pa\:ss\\w. The
  // bare colons are the four separators.
  EXPECT_EQ(*readFile(file("1-pgpass")), "db\\:5:5432:*:us\\:er:pa\\:ss\\\\w\n");

  struct Case {
    std::string ssl, mode;
  } modes[] = {
      {"", "prefer"}, {"prefer", "prefer"}, {"require", "require"}, {"verify", "verify-full"}, {"disable", "disable"}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.ssl);
    c.SSL = m.ssl;
    auto r = prep(pgDump, c, "x");
    ASSERT_TRUE(r);
    // Each round writes another password file, so the first entry changes its number; the mode is
    // looked up by its fixed place, 1.
    EXPECT_EQ(r->Env[1], "PGSSLMODE=" + m.mode);
    // The fifth entry is PGSSLROOTCERT, which is added for verify only.
    EXPECT_EQ(r->Env.size(), m.ssl == "verify" ? 5u : 4u);
  }
}

TEST_F(PrepareTest, PostgresVerifyUsesThePolicyCAOrTheSystemRoots) {
  api::Connection c{"postgres", "h", 5432, "u", "p", "verify", "CA"};
  auto withCA = prep(pgDump, c, "x");
  ASSERT_TRUE(withCA);
  // PGSSLROOTCERT is appended after the other entries, so back() finds it.
  EXPECT_EQ(withCA->Env.back(), "PGSSLROOTCERT=" + file("1-ca.pem"));

  // White space alone is trimmed to nothing, so no CA file is written and the choice falls to the
  // tool's version, here 16.2.
  c.CACert = " \n";
  auto system = prep(pgDump, c, "x");
  ASSERT_TRUE(system);
  EXPECT_EQ(system->Env.back(), "PGSSLROOTCERT=system");
  // pg_dump before 16 takes "system" for a file name: it gets the bundle.
  dbtools::DumpTool old = pgDump;
  old.Version = "15.18";
  auto bundle = prep(old, c, "x");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->Env.back(), "PGSSLROOTCERT=" + parent_.file("bundle.crt"));
}

TEST_F(PrepareTest, RefusalsComeBeforeAnythingIsWritten) {
  const std::string noCA =
      "para verificar el certificado de la base hay que cargar el certificado de la CA en la policy: este servidor no "
      "tiene un archivo con las CA del sistema operativo";
  dbtools::DumpTool pg15 = pgDump;
  pg15.Version = "15.18";
  // The tool's engine has to equal the connection's, or the case would stop at the mismatch
  // between them and not reach the refusal of an unknown engine.
  dbtools::DumpTool oracle{"oracle", "expdp", "19", "/x/expdp"};
  struct Case {
    std::string what;
    dbtools::DumpTool tool;
    api::Connection conn;
    std::string db;
    std::vector<std::string> bundles;
    std::string error;
  } cases[] = {
      {"name with a blank",
       mysqldump,
       {"mysql", "h", 1, "u", "p"},
       "a b",
       {},
       "el nombre de la base \"a b\" tiene caracteres que no se pueden respaldar"},
      {"tool of another engine",
       mariadbDump,
       {"mysql", "h", 1, "u", "p"},
       "db",
       {},
       "mariadb-dump no respalda bases mysql"},
      {"line break in a password",
       pgDump,
       {"postgres", "h", 1, "u", "p\nq"},
       "db",
       {},
       "el host, el usuario y la contraseña de la base no pueden tener saltos de línea"},
      {"line break in a user",
       mysqldump,
       {"mysql", "h", 1, "u\r", "p"},
       "db",
       {},
       "el host, el usuario y la contraseña de la base no pueden tener saltos de línea"},
      {"misspelt mode, mysql",
       mysqldump,
       {"mysql", "h", 1, "u", "p", "requiere"},
       "db",
       {},
       "modo de cifrado desconocido: \"requiere\""},
      {"misspelt mode, mariadb",
       mariadbDump,
       {"mariadb", "h", 1, "u", "p", "verfy"},
       "db",
       {},
       "modo de cifrado desconocido: \"verfy\""},
      {"misspelt mode, postgres",
       pgDump,
       {"postgres", "h", 1, "u", "p", "verfy"},
       "db",
       {},
       "modo de cifrado desconocido: \"verfy\""},
      {"verify without any CA, mysql", mysqldump, {"mysql", "h", 1, "u", "p", "verify"}, "db", {"/nonexistent"}, noCA},
      {"verify without any CA, old pg_dump",
       pg15,
       {"postgres", "h", 1, "u", "p", "verify"},
       "db",
       {"/nonexistent"},
       noCA},
      {"unknown engine",
       oracle,
       {"oracle", "h", 1, "u", "p"},
       "db",
       {},
       "el agente no sabe respaldar bases \"oracle\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = prep(c.tool, c.conn, c.db, c.bundles);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // The cases share one workspace, so a file left behind by one of them would make this fail for
    // the later ones as well.
    EXPECT_TRUE(fs::is_empty(ws_->dir()));
  }
}

TEST(CheckPostgresVersion, APgDumpOfAnOlderMajorVersionCannotDumpTheServer) {
  // Major versions as PostgreSQL numbers them: two parts before 10, one after.
  struct Case {
    // Tool 9.5.25 against 9.6.24 fails because {9, 5} is below {9, 6}, although the server's
    // number is 9 for both. Tool 9.6.1 passes, since the third part is not compared. Server number
    // 0 and tool "devel" stand for unknown versions, which pass.
    std::string tool;
    int serverMajor;
    std::string serverVersion, want;  // want: the major version asked for, "" when it passes
  } cases[] = {
      {"14.11", 16, "16.2", "16"},    {"14.11", 14, "14.1", ""},  {"14.11", 13, "13.4", ""},
      {"9.5.25", 9, "9.6.24", "9.6"}, {"9.6.1", 9, "9.6.24", ""}, {"9.6.24", 10, "10.23", "10"},
      {"10.23", 9, "9.6.24", ""},     {"9.5", 9, "9.5.3", ""},    {"14.11", 0, "", ""},
      {"devel", 16, "16.2", ""},      {"9.5.25", 9, "", ""},  // the server's text gives no second part
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " against " + c.serverVersion);
    dbtools::DumpTool tool{"postgres", "pg_dump", c.tool, "/x"};
    Error e = CheckPostgresVersion(tool, c.serverMajor, c.serverVersion);
    // An empty want means that no error is expected, so there is no message to compare.
    if (c.want.empty()) {
      EXPECT_FALSE(e) << e.text();
      continue;
    }
    EXPECT_EQ(e.text(), "pg_dump " + c.tool + " no puede respaldar un servidor PostgreSQL " + c.serverVersion +
                            ": instalá en este servidor un pg_dump de la versión " + c.want + " o posterior");
  }
}

TEST(MissingTool, NamesTheProgramTheEngineAndTheFolderSearched) {
  // The cases cover the default folder, a folder with surplus separators at its end, and an engine
  // without a known program, for which the engine's name serves as both program and display name.
  struct Case {
    std::string engine, folder, text;
  };
#ifdef _WIN32
  // The default folder is asked for here and not spelt out, and only the separator at the end is
  // added by hand.
  const std::string defaultDir = dbtools::DefaultDir() + "\\";
  const Case cases[] = {
      {"mysql", "",
       "este servidor no tiene mysqldump.exe, la herramienta con la que se respaldan las bases MySQL: instalala o "
       "copiala en " +
           defaultDir},
      {"mariadb", "",
       "este servidor no tiene mariadb-dump.exe, la herramienta con la que se respaldan las bases MariaDB: "
       "instalala o copiala en " +
           defaultDir},
      {"postgres", "D:\\herramientas/\\",
       "este servidor no tiene pg_dump.exe, la herramienta con la que se respaldan las bases PostgreSQL: "
       "instalala o copiala en D:\\herramientas\\"},
      {"oracle", "D:\\t",
       "este servidor no tiene oracle, la herramienta con la que se respaldan las bases oracle: instalala o "
       "copiala en D:\\t\\"},
  };
#else
  const Case cases[] = {
      {"mysql", "",
       "este servidor no tiene mysqldump, la herramienta con la que se respaldan las bases MySQL: instalala o "
       "copiala en /opt/velmora/tools/"},
      {"mariadb", "",
       "este servidor no tiene mariadb-dump, la herramienta con la que se respaldan las bases MariaDB: "
       "instalala o copiala en /opt/velmora/tools/"},
      {"postgres", "/srv/dump-tools//",
       "este servidor no tiene pg_dump, la herramienta con la que se respaldan las bases PostgreSQL: "
       "instalala o copiala en /srv/dump-tools/"},
      {"oracle", "/srv/t",
       "este servidor no tiene oracle, la herramienta con la que se respaldan las bases oracle: instalala o "
       "copiala en /srv/t/"},
  };
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    // The whole message is compared, so it also proves that the folder ends in exactly one
    // separator.
    EXPECT_EQ(MissingTool(c.engine, c.folder).text(), c.text);
  }
}

}  // namespace
}  // namespace velmora::dbdump
