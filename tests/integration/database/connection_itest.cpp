// Connection tests end to end: db-test jobs handed to the built agent by the
// fake API, answered against real MariaDB and PostgreSQL servers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fd.h"
#include "tests/integration/database/fixture.h"

namespace velmora::dbtest {
namespace {

// A file that cannot be opened gives an empty string, not an error, because the iterator then
// starts at end of stream.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loopback port that accepts connections (the kernel completes them) and
// never says a word.
class SilentPort {
 public:
  // The zeroed sin_port asks the kernel for a free port, and getsockname reads back which one it
  // chose. Nothing here calls accept: connections wait in the listen backlog of 16. If any call in
  // the chain fails, port_ stays 0, which the test asserts against before using it.
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_.get(), 16) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }

 private:
  Fd fd_;
  int port_ = 0;
};

// The expected answer to one connection test. The id must be new within an AgentRun, since
// testResult finds the answer by id and reads the first one posted.
struct Case {
  std::string id;
  Json connection;
  bool ok;
  std::string code;     // on failure
  std::string message;  // a part of the message, on failure
};

// Queues every case on one agent, then checks each answer.
void expectAnswers(AgentRun& run, const std::vector<Case>& cases) {
  // The whole batch is queued before the first wait, so a slow case does not delay the queueing of
  // the others.
  for (const auto& c : cases) run.api().addJob(connectionTest(c.id, c.connection));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto res = run.testResult(c.id);
    // ASSERT leaves this function, not the calling test: the cases after a missing answer go
    // unchecked, and so does the log.
    ASSERT_TRUE(res) << run.agent().log().text();
    EXPECT_EQ((*res)["ok"], c.ok) << res->dump();
    if (c.ok) continue;
    EXPECT_EQ((*res)["code"], c.code) << res->dump();
    EXPECT_NE((*res)["message"].get<std::string>().find(c.message), std::string::npos) << res->dump();
    // A failed test must still report both fields, as an empty list and zero, rather than leave
    // them out.
    EXPECT_EQ((*res)["databases"], Json::array());
    EXPECT_EQ((*res)["databaseCount"], 0);
  }
  // The log is searched from its start, so a second batch on the same agent covers the first one
  // too.
  EXPECT_EQ(run.agent().log().text().find(kPassword), std::string::npos);
}

class MariaDBConnection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Servers;
    // The server runs without TLS, which is what makes "require" fail below. The password goes
    // through mariadbLiteral because it holds a quote and a backslash that would otherwise break
    // the statement.
    startServer(*s_, "mariadb", false,
                {{"CREATE USER 'backup'@'%' IDENTIFIED BY " + mariadbLiteral(kPassword) +
                      "; CREATE DATABASE uno; CREATE DATABASE dos;"
                      "GRANT ALL ON uno.* TO 'backup'@'%'; GRANT ALL ON dos.* TO 'backup'@'%';",
                  ""}});
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_LAB(lab::MariaDBLab::missing());
    // Holds the reason recorded by startServer. The test body dereferences s_->mariadb, which is
    // null when the server did not start.
    REQUIRE_LAB(s_->missing);
  }

  static inline Servers* s_ = nullptr;
};

TEST_F(MariaDBConnection, AnswersWithTheServerOrWithTheCodeOfWhatWentWrong) {
  const lab::MariaDBLab& db = *s_->mariadb;
  AgentRun run(nullptr);
  run.start();
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  Json closed = connectionOf(db, "");
  // Nobody was given this port, so the connection is refused, unlike the silent port, where it
  // opens and then stalls.
  closed["port"] = lab::freePort();
  Json hanging = connectionOf(db, "");
  // In this protocol the server speaks first, so the client connects and then waits for a greeting
  // that never comes.
  hanging["port"] = silent.port();
  Json oracle = connectionOf(db, "");
  oracle["engine"] = "oracle";
  // Against this server without TLS, "prefer" falls back to a plain connection and succeeds, while
  // "require" must fail instead of falling back.
  expectAnswers(run, {
                         {"working", connectionOf(db, ""), true, "", ""},
                         {"prefer-plain", connectionOf(db, "prefer"), true, "", ""},
                         {"require-plain", connectionOf(db, "require"), false, "unknown", ""},
                         {"password", connectionOf(db, "", "otra"), false, "invalid_credentials", "Access denied"},
                         {"closed", closed, false, "host_unreachable", ""},
                         {"hanging", hanging, false, "timeout", ""},
                         {"engine", oracle, false, "unknown", "el agente no sabe conectarse a bases \"oracle\""},
                     });
  // No new job is queued: this reads again the answer already posted for that id.
  auto working = run.testResult("working");
  ASSERT_TRUE(working);
  EXPECT_NE((*working)["serverVersion"].get<std::string>().find("MariaDB"), std::string::npos) << working->dump();
  // Created as uno, dos but expected as dos, uno, so the order is by name. MariaDB's own
  // information_schema, visible to any account, must not be listed.
  EXPECT_EQ((*working)["databases"], Json::array({"dos", "uno"}));
  EXPECT_EQ((*working)["databaseCount"], 2);
}

class PostgresConnection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Servers;
    // Two separate steps, because PostgreSQL refuses CREATE DATABASE inside a transaction block,
    // and statements sent together in one query string form one.
    startServer(*s_, "postgres", true,
                {{"CREATE ROLE backup LOGIN PASSWORD " + postgresLiteral(kPassword), ""}, {"CREATE DATABASE uno", ""}});
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_LAB(lab::PostgresLab::missing());
    REQUIRE_LAB(s_->missing);
  }

  static inline Servers* s_ = nullptr;
};

TEST_F(PostgresConnection, AnswersWithTheServerOrWithTheCodeOfWhatWentWrong) {
  const lab::PostgresLab& db = *s_->postgres;
  AgentRun run(nullptr);
  run.start();
  std::filesystem::create_directories(run.dir() + "/other-ca");
  // A second authority, unrelated to the server's. Its certificate is well formed, so the
  // "wrong-ca" case fails on trust and not on parsing.
  auto otherCA = lab::makeCerts(run.dir() + "/other-ca", {"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(otherCA) << otherCA.error().text();
  Json verified = connectionOf(db, "verify");
  verified["caCert"] = readFile(db.caFile());
  Json strangers = connectionOf(db, "verify");
  strangers["caCert"] = readFile(otherCA->caCert);
  expectAnswers(run, {
                         {"verified", verified, true, "", ""},
                         {"password", connectionOf(db, "require", "otra"), false, "invalid_credentials", "backup"},
                         {"wrong-ca", strangers, false, "invalid_certificate", ""},
                     });
  auto ok = run.testResult("verified");
  ASSERT_TRUE(ok);
  auto version = db.sql("SHOW server_version");
  ASSERT_TRUE(version);
  // The server may add build details after the number: "X.Y (build)" is cut to "X.Y" at the first
  // space or newline. With neither, find_first_of gives npos and the whole text is kept.
  EXPECT_EQ((*ok)["serverVersion"], version->substr(0, version->find_first_of(" \n")));
  EXPECT_EQ((*ok)["databases"], Json::array({"postgres", "uno"}));
  EXPECT_EQ((*ok)["databaseCount"], 2);

  // Without "postgres" the test goes through template1.
  ASSERT_TRUE(db.sql("DROP DATABASE postgres", "template1"));
  // The drop ran from template1 because PostgreSQL will not drop the database a session is
  // connected to. It changes the server shared by the suite and is not undone, so a test added
  // after this one would find no "postgres" database.
  expectAnswers(run, {{"no-postgres", connectionOf(db, "require"), true, "", ""}});
  auto through = run.testResult("no-postgres");
  ASSERT_TRUE(through);
  EXPECT_EQ((*through)["databases"], Json::array({"uno"}));
}

}  // namespace
}  // namespace velmora::dbtest
