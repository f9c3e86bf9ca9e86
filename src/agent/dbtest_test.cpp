/*
 * Calls testConnection with a fake database server and a fake API, and looks at the report sent,
 * the log line and the returned JobResult. The fixture prepares a PostgreSQL job with a
 * recognizable password; each test scripts the server's answer before the call and reads the last
 * report after it.
 */
#include <gtest/gtest.h>

#include "agent/fakes_test.h"

namespace velmora::agent {
namespace {

using namespace testing;

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() {
    fx.a.DB = dbs;
    // Keeps the wait between two report attempts short.
    fx.a.ReportBackoff = 1ms;
    job.Kind = "db-test";
    job.TestID = "test1";
    job.Connection = {"postgres", "pg.example", 5432, "backup", "s3cr3t", "verify", ""};
  }
  Json reported() const {
    auto calls = fx.api->calls("connection-test");
    EXPECT_FALSE(calls.empty());
    // Without a report this returns a null value, because back() on an empty list is undefined;
    // the expectation above has failed the test by then.
    return calls.empty() ? Json() : calls.back().body;
  }

  AgentFixture<Agent> fx;
  std::shared_ptr<FakeDatabases> dbs = std::make_shared<FakeDatabases>();
  api::Job job;
};

TEST_F(ConnectionTest, AWorkingServerIsReportedWithAtMost500Names) {
  std::vector<std::string> names;
  // Four digits with leading zeros, so the name at index 499 is db0499 and the expected cut can be
  // checked by name.
  for (int i = 0; i < 1200; ++i)
    names.push_back("db" + std::string(i < 10 ? "000" : i < 100 ? "00" : i < 1000 ? "0" : "") + std::to_string(i));
  dbs->onInspect = [&](const api::Connection& c, const std::string&) {
    EXPECT_EQ(c.Password, "s3cr3t");
    return Result<dbdump::Server>(dbdump::Server{"16.2", 16, names});
  };
  auto started = std::chrono::steady_clock::now();
  testConnection(fx.a, Context(), job, fx.a.Log);
  EXPECT_EQ(dbs->asked(), std::vector<std::string>{""});
  ASSERT_TRUE(dbs->deadline());
  // The limit counts from just before the call, and reading the deadline first requires that one
  // was set.
  EXPECT_LE(*dbs->deadline() - started, 31s);
  Json r = reported();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["serverVersion"], "16.2");
  EXPECT_EQ(r["databases"].size(), 500u);
  EXPECT_EQ(r["databases"][499], "db0499");
  EXPECT_EQ(r["databaseCount"], 1200);
  EXPECT_FALSE(r.contains("code"));
  auto line = logged(*fx.sink, "la prueba de conexión funcionó");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["serverVersion"], "16.2");
  EXPECT_EQ(line[0]["databases"], 1200);
  EXPECT_EQ(fx.sink->text().find("s3cr3t"), std::string::npos);
}

TEST_F(ConnectionTest, AFailureIsTheAnswerNotAnError) {
  dbs->onInspect = [](const api::Connection&, const std::string&) {
    return Result<dbdump::Server>(
        fail(Error("connection to server failed: Connection refused " + std::string(3000, 'x'))));
  };
  int attempts = 0;
  fx.api->onConnectionTest = [&](const std::string& id, const api::ConnectionTestResult&) {
    EXPECT_EQ(id, "test1");
    // The first report is answered with a 503 and the second is accepted, which makes two
    // attempts.
    return ++attempts == 1 ? statusError("POST", "/agent/db-tests/test1/result", 503, "") : Error();
  };
  auto out = testConnection(fx.a, Context(), job, fx.a.Log);
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(attempts, 2);  // retried
  Json r = reported();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["code"], "host_unreachable");
  EXPECT_EQ(r["databases"], Json::array());
  EXPECT_EQ(r["databaseCount"], 0);
  EXPECT_EQ(r["message"].get<std::string>().size(), 2000u);
  EXPECT_FALSE(r.contains("serverVersion"));
  auto line = logged(*fx.sink, "la prueba de conexión falló");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["code"], "host_unreachable");
}

}  // namespace
}  // namespace velmora::agent
