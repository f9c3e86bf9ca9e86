// Connection tests from Windows: the inspection built for Windows
// (velmora_dbinspect.exe of the windows-x64 and windows builds, with
// libmariadb.dll and libpq.dll beside it as an installation puts them beside
// agent.exe) run under Wine against the lab's real MariaDB and PostgreSQL
// servers, once for each Windows architecture this machine runs.
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/env.h"
#include "base/process.h"
#include "base/strings.h"
#include "tests/integration/database/fixture.h"
#include "tests/lab/fakemysql.h"

namespace velmora::dbtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Arch {
  std::string name;   // as scripts/wine-run names it
  std::string build;  // the Windows build's folder
};

void PrintTo(const Arch& a, std::ostream* os) { *os << a.name; }

std::string programOf(const Arch& a) { return a.build + "/src/dbdump/velmora_dbinspect.exe"; }

// Why the architecture's program cannot run here; "" when it can. A machine
// that runs no 32-bit programs cannot run 32-bit Wine: that is no missing
// lab part, and the test says so and skips.
std::string notRunnable(const Arch& a, bool& machine) {
  machine = false;
  if (!fs::exists(programOf(a)))
    return programOf(a) + " is not built (cmake --preset " + (a.name == "i686" ? "windows" : "windows-x64") +
           " and its build)";
  if (!fs::exists(a.name == "i686" ? "/usr/lib/wine/wine" : "/usr/lib/wine/wine64"))
    return "Wine for " + a.name + " is not installed (scripts/install-deps --windows)";
  if (a.name == "i686") {
    auto [ctx, cancel] = withTimeout({}, 10s);
    auto p = Process::start(ctx, Command{.program = "/lib/ld-linux.so.2", .args = {"--version"}});
    if (!p || (*p)->wait()) {
      machine = true;
      return "this machine runs no 32-bit programs (/lib/ld-linux.so.2 --version fails): 32-bit Wine cannot start";
    }
  }
  return "";
}

// A folder as Wine shows it to Windows programs (the Unix root is Z:).
std::string windowsPath(const std::string& unix) {
  std::string p = "Z:" + unix;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// What the program says about each connection, in order: one
// ConnectionTestResult per line. `dir` is its current folder; `path` goes
// first on its PATH.
std::vector<Json> inspectUnderWine(const Arch& a, const std::string& program, const Json& connections,
                                   const std::string& dir = "", const std::string& path = "") {
  std::vector<std::string> env = processEnvironment();
  env.push_back("VELMORA_DBINSPECT_CASES=" + connections.dump());
  if (!path.empty()) env.push_back("WINEPATH=" + windowsPath(path));
  std::mutex mu;
  std::string out, err;
  Command c{.program = WINE_RUN, .args = {a.build + "/wineprefix", a.name, program}, .env = env, .dir = dir};
  c.stdoutSink = [&](std::string_view s) {
    std::lock_guard l(mu);
    out += s;
  };
  c.stderrSink = [&](std::string_view s) {
    std::lock_guard l(mu);
    err += s;
  };
  auto [ctx, cancel] = withTimeout({}, 3min);
  auto p = Process::start(ctx, std::move(c));
  EXPECT_TRUE(p) << p.error().text();
  if (!p) return {};
  Error failed = (*p)->wait();
  EXPECT_FALSE(failed) << failed.text() << "\n" << err;
  std::vector<Json> answers;
  for (std::string_view line : split(out, '\n'))
    if (!trim(line).empty()) answers.push_back(Json::parse(line));
  EXPECT_EQ(answers.size(), connections.size()) << out << err;
  return answers;
}

// A connection to a server that is not there (the program never gets that
// far).
Json nowhere(const std::string& engine) {
  return {{"engine", engine}, {"host", "127.0.0.1"}, {"port", 1}, {"username", "backup"}, {"password", kPassword}};
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WindowsConnection : public ::testing::TestWithParam<Arch> {
 protected:
  void SetUp() override {
    bool machine = false;
    std::string why = notRunnable(GetParam(), machine);
    if (machine) GTEST_SKIP() << why;
    REQUIRE_LAB(why);
  }
};

TEST_P(WindowsConnection, RealServersAnswerWithVersionAndDatabasesOrTheCodeOfWhatWentWrong) {
  REQUIRE_LAB(lab::MariaDBLab::missing());
  REQUIRE_LAB(lab::PostgresLab::missing());
  Servers maria, pg;
  startServer(maria, "mariadb", true,
              {{"CREATE USER 'backup'@'%' IDENTIFIED BY " + mariadbLiteral(kPassword) +
                    "; CREATE DATABASE uno; CREATE DATABASE dos;"
                    "GRANT ALL ON uno.* TO 'backup'@'%'; GRANT ALL ON dos.* TO 'backup'@'%';",
                ""}});
  REQUIRE_LAB(maria.missing);
  startServer(pg, "postgres", true,
              {{"CREATE ROLE backup LOGIN PASSWORD " + postgresLiteral(kPassword), ""}, {"CREATE DATABASE uno", ""}});
  REQUIRE_LAB(pg.missing);
  const lab::MariaDBLab& mariadb = *maria.mariadb;
  const lab::PostgresLab& postgres = *pg.postgres;
  struct Case {
    std::string what;
    Json connection;
    std::string code;     // "" when it works
    std::string message;  // a part of the message, on failure
  };
  auto verified = [](const lab::DatabaseLab& db) {
    Json c = connectionOf(db, "verify");
    c["caCert"] = readAll(db.caFile());
    return c;
  };
  const std::vector<Case> cases = {
      {"mariadb", connectionOf(mariadb, ""), "", ""},
      {"mariadb, TLS required", connectionOf(mariadb, "require"), "", ""},
      {"mariadb, verified with the policy's CA", verified(mariadb), "", ""},
      // Windows' own store does not hold the lab's CA.
      {"mariadb, verified with the system's roots", connectionOf(mariadb, "verify"), "invalid_certificate", ""},
      {"mariadb, wrong password", connectionOf(mariadb, "", "otra"), "invalid_credentials", "Access denied"},
      {"postgres", connectionOf(postgres, ""), "", ""},
      {"postgres, verified with the policy's CA", verified(postgres), "", ""},
      {"postgres, verified with the system's roots", connectionOf(postgres, "verify"), "invalid_certificate", ""},
      {"postgres, wrong password", connectionOf(postgres, "require", "otra"), "invalid_credentials",
       "password authentication failed"},
  };
  Json connections = Json::array();
  for (const auto& c : cases) connections.push_back(c.connection);
  auto answers = inspectUnderWine(GetParam(), programOf(GetParam()), connections);
  ASSERT_EQ(answers.size(), cases.size());

  auto mariadbVersion = mariadb.sql("SELECT VERSION()");
  auto postgresVersion = postgres.sql("SHOW server_version");
  ASSERT_TRUE(mariadbVersion && postgresVersion);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Json& got = answers[i];
    SCOPED_TRACE(c.what + ": " + got.dump());
    if (!c.code.empty()) {
      EXPECT_EQ(got["ok"], false);
      EXPECT_EQ(got["code"], c.code);
      EXPECT_NE(got.value("message", "").find(c.message), std::string::npos);
      EXPECT_EQ(got["databases"], Json::array());
      continue;
    }
    ASSERT_EQ(got["ok"], true);
    const bool isMariaDB = c.connection["engine"] == "mariadb";
    std::string version = isMariaDB ? *mariadbVersion : *postgresVersion;
    EXPECT_EQ(got["serverVersion"], version.substr(0, version.find_first_of(" \n")));
    EXPECT_EQ(got["databases"], isMariaDB ? Json::array({"dos", "uno"}) : Json::array({"postgres", "uno"}));
    EXPECT_EQ(got["databaseCount"], 2);
  }
}

// The libraries are loaded from the program's folder only: copies in the
// current folder and on the PATH are never taken for them.
TEST_P(WindowsConnection, WithoutTheLibrariesBesideTheProgramTheErrorNamesTheMissingOne) {
  testing::TempDir tmp("velmora-windb");
  std::string alone = tmp.dir("solo"), planted = tmp.dir("plantadas");
  fs::copy_file(programOf(GetParam()), alone + "/velmora_dbinspect.exe");
  for (const char* dll : {"libmariadb.dll", "libpq.dll"})
    fs::copy_file(GetParam().build + "/src/dbdump/" + dll, planted + "/" + dll);
  auto answers = inspectUnderWine(GetParam(), alone + "/velmora_dbinspect.exe",
                                  Json::array({nowhere("mariadb"), nowhere("postgres")}), planted, planted);
  ASSERT_EQ(answers.size(), 2u);
  const std::string where = ": no está en " + windowsPath(alone) + ", la carpeta de velmora_dbinspect.exe";
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_EQ(answers[0]["code"], "unknown");
  EXPECT_EQ(answers[0]["message"], "no se pudo cargar libmariadb.dll" + where);
  EXPECT_EQ(answers[1]["ok"], false);
  EXPECT_EQ(answers[1]["message"], "no se pudo cargar libpq.dll" + where);
}

// A server (or anyone in the way of a connection that does not verify it)
// may ask for a login plugin the client does not carry: the client looks for
// it in the program's folder, never in the current folder or on the PATH.
TEST_P(WindowsConnection, ALoginPluginAServerAsksForIsSoughtBesideTheProgramOnly) {
  testing::TempDir tmp("velmora-windb");
  auto fake = lab::FakeMySQL::start(tmp.dir("fake"), {.tls = true, .authSwitch = "velmora_planted"});
  ASSERT_TRUE(fake) << fake.error().text();
  std::string planted = tmp.dir("plantadas");
  fs::copy_file(GetParam().build + "/src/dbdump/libpq.dll", planted + "/velmora_planted.dll");
  Json c = nowhere("mariadb");
  c["port"] = (*fake)->port();
  c["ssl"] = "require";
  auto answers = inspectUnderWine(GetParam(), programOf(GetParam()), Json::array({c}), planted, planted);
  ASSERT_EQ(answers.size(), 1u);
  std::string message = answers[0].value("message", "");
  std::string folder = windowsPath(fs::path(programOf(GetParam())).parent_path().string());
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_NE(message.find("Library path is '" + folder + "\\velmora_planted.dll'"), std::string::npos) << message;
}

// What the hostile server of the Linux suite shows, from Windows: the
// password never crosses the wire in clear, and a list of databases past
// the budget ends the answer.
TEST_P(WindowsConnection, AHostileServerNeverGetsThePasswordInClear) {
  const char secret[] = "Contrasenia-Secreta-42";
  struct Case {
    std::string what;
    lab::FakeMySQLOptions server;
    std::string ssl, message;
    bool loggedIn;
  };
  const std::string refused = "restricted_auth";
  const std::vector<Case> cases = {
      {"plain, asks for the password in clear", {.authSwitch = "mysql_clear_password"}, "", refused, false},
      {"plain, asks for the password in clear, TLS required",
       {.authSwitch = "mysql_clear_password"},
       "require",
       "el servidor no ofrece TLS y la conexión lo exige",
       false},
      {"plain, asks for the password through dialog", {.authSwitch = "dialog"}, "prefer", refused, false},
      {"TLS, asks for the password in clear",
       {.tls = true, .authSwitch = "mysql_clear_password"},
       "prefer",
       refused,
       false},
      {"TLS required, the password in clear, 80 MiB of names",
       {.tls = true, .authSwitch = "mysql_clear_password", .databaseNameBytes = 80ull << 20},
       "require",
       "la lista de bases del servidor pasa de 64 MiB",
       true},
  };
  testing::TempDir tmp("velmora-windb");
  std::vector<std::unique_ptr<lab::FakeMySQL>> fakes;
  Json connections = Json::array();
  for (const auto& c : cases) {
    auto fake = lab::FakeMySQL::start(tmp.dir("fake-" + std::to_string(fakes.size())), c.server);
    ASSERT_TRUE(fake) << fake.error().text();
    connections.push_back({{"engine", "mariadb"},
                           {"host", "127.0.0.1"},
                           {"port", (*fake)->port()},
                           {"username", "backup"},
                           {"password", secret},
                           {"ssl", c.ssl}});
    fakes.push_back(std::move(*fake));
  }
  auto answers = inspectUnderWine(GetParam(), programOf(GetParam()), connections);
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what + ": " + answers[i].dump());
    EXPECT_EQ(fakes[i]->received().find(secret), std::string::npos) << "the password crossed the wire in clear";
    EXPECT_EQ(answers[i]["ok"], false);
    EXPECT_NE(answers[i].value("message", "").find(cases[i].message), std::string::npos);
    EXPECT_EQ(fakes[i]->logins() > 0, cases[i].loggedIn);
  }
}

INSTANTIATE_TEST_SUITE_P(Wine, WindowsConnection,
                         ::testing::Values(Arch{"x86_64", VELMORA_WINDOWS_X64_BUILD},
                                           Arch{"i686", VELMORA_WINDOWS_I686_BUILD}),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace velmora::dbtest
