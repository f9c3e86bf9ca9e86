// Connection tests (db-test jobs) answered by agent.exe under Wine against
// the lab's real MariaDB and PostgreSQL servers, through libmariadb.dll and
// libpq.dll beside it; and without them, the error that names the missing one.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/integration/windows/fixture.h"
#include "tests/lab/dbservers.h"
#include "tests/support/requirelab.h"

namespace velmora::itest {
namespace {

using namespace std::chrono_literals;

// Spliced unescaped between single quotes into the SQL of both servers, so it must hold no quote
// itself.
constexpr char kPassword[] = "clave-de-backup";

class WindowsConnectionTest : public WindowsAgentTest {
 protected:
  // Runs once for the suite. A failure here only leaves its text in missing_; SetUp hands that to
  // REQUIRE_LAB before each test.
  static void SetUpTestSuite() {
    if (std::string why = lab::MariaDBLab::missing() + lab::PostgresLab::missing(); !why.empty()) {
      missing_ = why;
      return;
    }
    auto mariadb = lab::MariaDBLab::start();
    auto postgres = lab::PostgresLab::start();
    if (!mariadb || !postgres) {
      // The conditional reads error() only from a server that failed: MariaDB's if it did,
      // otherwise PostgreSQL's.
      missing_ =
          "the lab's database servers did not start: " + (mariadb ? postgres.error().text() : mariadb.error().text());
      return;
    }
    // Ownership passes to the static pointers until TearDownTestSuite deletes them.
    mariadb_ = mariadb->release();
    postgres_ = postgres->release();
    // The three calls finish before the loop looks at any result, and a later failure overwrites
    // an earlier text. PostgreSQL's CREATE DATABASE goes by itself because the server refuses it
    // inside a transaction, which several statements sent as one string would form.
    for (auto r : {mariadb_->sql(std::string("CREATE USER 'backup'@'%' IDENTIFIED BY '") + kPassword +
                                 "'; CREATE DATABASE uno; CREATE DATABASE dos; GRANT ALL ON uno.* TO 'backup'@'%';"
                                 "GRANT ALL ON dos.* TO 'backup'@'%';"),
                   postgres_->sql(std::string("CREATE ROLE backup LOGIN PASSWORD '") + kPassword + "'"),
                   postgres_->sql("CREATE DATABASE uno")})
      if (!r) missing_ = "setting the servers up: " + r.error().text();
  }
  static void TearDownTestSuite() {
    delete mariadb_;
    delete postgres_;
    mariadb_ = nullptr;
    postgres_ = nullptr;
  }
  void SetUp() override {
    // Must come before anything else: when missing_ is set the server pointers may be null, and
    // the test bodies dereference them.
    REQUIRE_LAB(missing_);
    WindowsAgentTest::SetUp();
  }

  static Json test(const std::string& id, const lab::DatabaseLab& db, const std::string& password = kPassword) {
    return {{"kind", "db-test"}, {"testId", id},         {"engine", db.engine()}, {"host", db.host()},
            {"port", db.port()}, {"username", "backup"}, {"password", password}};
  }
  // The test id is part of the path, so answers may arrive in any order and still be told apart.
  // None after 60 seconds without one.
  std::optional<Json> answer(const std::string& id) {
    const std::string path = "/agent/connection-tests/" + id + "/result";
    if (!api_->waitForCount("POST", path, 1, 60s)) return std::nullopt;
    return Json::parse(api_->requests("POST", path).front().body);
  }

  static inline lab::MariaDBLab* mariadb_ = nullptr;
  static inline lab::PostgresLab* postgres_ = nullptr;
  static inline std::string missing_;
};

TEST_F(WindowsConnectionTest, AnswersWithTheServerItsDatabasesOrTheCodeOfAWrongPassword) {
  api_->addJob(test("maria", *mariadb_));
  api_->addJob(test("maria-clave", *mariadb_, "otra"));
  api_->addJob(test("pg", *postgres_));
  api_->addJob(test("pg-clave", *postgres_, "otra"));
  auto agent = startRun();

  auto maria = answer("maria");
  ASSERT_TRUE(maria) << agent->log().text();
  EXPECT_EQ((*maria)["ok"], true) << maria->dump();
  EXPECT_NE((*maria)["serverVersion"].get<std::string>().find("MariaDB"), std::string::npos) << maria->dump();
  // Sorted by name, not by creation (uno was made first). MariaDB shows information_schema to
  // every account, so its absence is checked too.
  EXPECT_EQ((*maria)["databases"], Json::array({"dos", "uno"}));
  auto pg = answer("pg");
  ASSERT_TRUE(pg);
  EXPECT_EQ((*pg)["ok"], true) << pg->dump();
  EXPECT_FALSE((*pg)["serverVersion"].get<std::string>().empty());
  // The role was granted nothing on uno: PostgreSQL lets any role read the list of databases. The
  // template databases are expected to be left out.
  EXPECT_EQ((*pg)["databases"], Json::array({"postgres", "uno"}));
  for (const char* id : {"maria-clave", "pg-clave"}) {
    SCOPED_TRACE(id);
    auto refused = answer(id);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ((*refused)["code"], "invalid_credentials") << refused->dump();
  }
  // Checked after all four answers are in, so the log already covers every attempt.
  EXPECT_EQ(agent->log().text().find(kPassword), std::string::npos);
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(20s), 0);
}

TEST_F(WindowsConnectionTest, WithoutTheClientLibrariesTheAnswerNamesTheMissingOne) {
  // Has to precede startRun, which launches whatever agentExe_ names at that moment.
  runAgentWithoutLibraries();
  api_->addJob(test("maria", *mariadb_));
  api_->addJob(test("pg", *postgres_));
  auto agent = startRun();
  const std::string where = ": no está en " + folder_->windowsFile("solo") + ", la carpeta de agent.exe";
  auto maria = answer("maria");
  ASSERT_TRUE(maria) << agent->log().text();
  EXPECT_EQ((*maria)["ok"], false);
  EXPECT_EQ((*maria)["message"], "no se pudo cargar libmariadb.dll" + where) << maria->dump();
  auto pg = answer("pg");
  ASSERT_TRUE(pg);
  EXPECT_EQ((*pg)["message"], "no se pudo cargar libpq.dll" + where) << pg->dump();
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(20s), 0);
}

}  // namespace
}  // namespace velmora::itest
