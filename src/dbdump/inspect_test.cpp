/*
 * Pins down the inspection's behaviour without a real database server. The first tests feed
 * hand-built names, errors, libpq texts and connections to the inner functions and compare what
 * comes back, mostly in tables whose rows are named by SCOPED_TRACE when one fails. The later ones
 * run a whole Inspector: against connections it must refuse up front, against a local listener
 * that accepts and stays silent, and against a port nobody listens on. Failures are mostly judged
 * by their Classify code, so a change in how an error is wrapped or typed shows up here as a wrong
 * code.
 */
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/net.h"
#include "dbdump/inspect_internal.h"

namespace velmora::dbdump {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(FilterDatabases, DropsSystemDatabasesByLowerCaseNameAndSorts) {
  // Names are compared in lower case but returned as the server spelled them. "Sys" goes, while
  // "mysql" stays as a database a backup can cover.
  EXPECT_THAT(filterDatabases("mysql", {"mysql", "Sys", "app", "information_schema"}), ElementsAre("app", "mysql"));
  // The order is by bytes, not alphabetical: "B" (0x42) comes before "a" (0x61), and "B" and "b"
  // remain two databases.
  EXPECT_THAT(filterDatabases("mariadb", {"b", "PERFORMANCE_SCHEMA", "a", "B"}), ElementsAre("B", "a", "b"));
  // The list of system names depends on the engine: "sys" is dropped for MySQL above but is an
  // ordinary name here.
  EXPECT_THAT(filterDatabases("postgres", {"template0", "postgres", "Template1", "ventas", "sys"}),
              ElementsAre("postgres", "sys", "ventas"));
}

// A code may depend on more than the error number: SQLSTATE 28000 is a credentials failure for a
// missing role, but "ssl_required" when the message ends in "no encryption". A typed error must
// also be found when it is wrapped with %w or joined to another, and some plain texts without any
// type are recognised by their words.
TEST(Classify, CodesFromServerErrorsCertificatesAndTheNetwork) {
  struct Case {
    std::string what;
    Error err;
    std::string code;
  } cases[] = {
      {"no error", Error(), ""},
      {"mysql 1045", mysqlFailure(1045, "28000", "Access denied"), "invalid_credentials"},
      {"mysql 1044", mysqlFailure(1044, "42000", "Access denied to database"), "invalid_credentials"},
      {"mysql 1698", mysqlFailure(1698, "28000", "Access denied"), "invalid_credentials"},
      {"mysql 1130", mysqlFailure(1130, "HY000", "Host is not allowed"), "host_unreachable"},
      {"mysql 3159", mysqlFailure(3159, "HY000", "Connections using insecure transport"), "ssl_required"},
      {"mysql 1049", mysqlFailure(1049, "42000", "Unknown database"), "unknown"},
      {"mysql client refused", mysqlFailure(2002, "HY000", "Can't connect to server on '127.0.0.1' (111)"),
       "host_unreachable"},
      {"mysql client unknown host", mysqlFailure(2005, "HY000", "Unknown server host 'x' (-2)"), "host_unreachable"},
      {"mysql client TLS failure", mysqlFailure(2026, "HY000", "TLS/SSL error: SSL is required"), "unknown"},
      {"server without TLS", errorf("probando: %w", errServerWithoutTLS), "unknown"},
      {"postgres 28P01", postgresFailure("28P01", "password authentication failed"), "invalid_credentials"},
      {"postgres 28000", postgresFailure("28000", "role \"x\" does not exist"), "invalid_credentials"},
      {"postgres no encryption",
       postgresFailure("28000", "no pg_hba.conf entry for host \"1.2.3.4\", user \"u\", database \"d\", no encryption"),
       "ssl_required"},
      {"postgres 3D000", postgresFailure("3D000", "database \"x\" does not exist"), "unknown"},
      {"certificate", certificateFailure(19), "invalid_certificate"},
      {"certificate beside a client error", Join(Error("SSL error: certificate verify failed"), certificateFailure(62)),
       "invalid_certificate"},
      {"x509 in the text", Error("tls: x509: certificate signed by unknown authority"), "invalid_certificate"},
      {"deadline", errorf("h:1 no respondió en 15s: %w", ErrDeadlineExceeded), "timeout"},
      {"network time-out", networkFailure("read timed out", true), "timeout"},
      {"network failure", networkFailure("could not connect", false), "host_unreachable"},
      {"refused in words", Error("dial tcp: Connection refused"), "host_unreachable"},
      {"anything else", Error("algo raro"), "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Classify(c.err), c.code);
  }
  EXPECT_EQ(mysqlFailure(1045, "28000", "Access denied for user 'u'@'h'").text(),
            "Error 1045 (28000): Access denied for user 'u'@'h'");
}

TEST(PostgresConnectFailure, TakesTheCodeFromLibpqsVerboseMessage) {
  // An empty `shown` leaves the error's text unchecked. Empty `code` and `primary` mean that no
  // postgresServerError may be present.
  struct Case {
    std::string text;
    bool beforeServer;
    std::string shown, code, primary, classified;
  } cases[] = {
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: password authentication failed for "
       "user \"u\"\nLOCATION:  auth_failed, auth.c:334\n",
       false,
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed for user \"u\"",
       "28P01", "password authentication failed for user \"u\"", "invalid_credentials"},
      // Two attempts (TLS, then plain): the last one counts.
      {"connection to server at \"h\" (127.0.0.1), port 5432 failed: FATAL:  28000: no pg_hba.conf entry for host "
       "\"127.0.0.1\", user \"u\", database \"d\", SSL encryption\nLOCATION:  ClientAuthentication, auth.c:1\n"
       "connection to server at \"h\" (127.0.0.1), port 5432 failed: FATAL:  28000: no pg_hba.conf entry for host "
       "\"127.0.0.1\", user \"u\", database \"d\", no encryption\nLOCATION:  ClientAuthentication, auth.c:1\n",
       false, "", "28000", "no pg_hba.conf entry for host \"127.0.0.1\", user \"u\", database \"d\", no encryption",
       "ssl_required"},
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on that host "
       "and accepting TCP/IP connections?\n",
       true,
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on that "
       "host and accepting TCP/IP connections?",
       "", "", "host_unreachable"},
      {"could not translate host name \"nohost.invalid\" to address: Name or service not known\n", true,
       "could not translate host name \"nohost.invalid\" to address: Name or service not known", "", "",
       "host_unreachable"},
      {"invalid sslmode value: \"\"\n", false, "invalid sslmode value: \"\"", "", "", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // beforeServer is what separates the last rows: the refused connection and the unknown host
    // pass true and become "host_unreachable", while the bad sslmode passes false and stays
    // "unknown", though none of them carries an SQLSTATE.
    Error e = postgresConnectFailure(c.text, c.beforeServer);
    if (!c.shown.empty()) {
      EXPECT_EQ(e.text(), c.shown);
    }
    EXPECT_EQ(e.text().find("LOCATION"), std::string::npos);
    const auto* pe = As<postgresServerError>(e);
    EXPECT_EQ(pe ? pe->code : "", c.code);
    EXPECT_EQ(pe ? pe->message : "", c.primary);
    EXPECT_EQ(Classify(e), c.classified);
  }
}

TEST(TlsConfig, APolicyCAMustHoldACertificateOnlyUnderVerify) {
  api::Connection c{"postgres", "db.example", 5432, "u", "p", "verify", "not a certificate"};
  auto bad = tlsConfig(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "el certificado de la CA no es un PEM válido");
  // A CA of nothing but white space counts as none: caPEM comes back empty, which selects the
  // system's roots instead of failing as invalid PEM.
  c.CACert = "  \n";
  auto blank = tlsConfig(c);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->verify);
  EXPECT_EQ(blank->caPEM, "");
  EXPECT_EQ(blank->serverName, "db.example");
  // Without "verify" the CA is not used, so the same text that was refused above must not stop the
  // connection.
  c.SSL = "prefer";
  c.CACert = "not a certificate";
  auto prefer = tlsConfig(c);
  ASSERT_TRUE(prefer);
  EXPECT_FALSE(prefer->verify);
}

TEST(Inspector, RefusesUnknownEnginesAndBadCAsBeforeConnecting) {
  Inspector in;
  auto unknown = in.Inspect({}, api::Connection{"oracle", "127.0.0.1", 1521, "u", "p"}, "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "el agente no sabe conectarse a bases \"oracle\"");
  EXPECT_EQ(Classify(unknown.error()), "unknown");
  for (std::string engine : {"mysql", "mariadb", "postgres"}) {
    SCOPED_TRACE(engine);
    // Getting the CA error, not a network one, shows that the settings are checked before port 1
    // is tried.
    auto bad = in.Inspect({}, api::Connection{engine, "127.0.0.1", 1, "u", "p", "verify", "garbage"}, "");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "el certificado de la CA no es un PEM válido");
  }
}

// A server that accepts connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    auto l = net::Listener::loopback();
    EXPECT_TRUE(l) << l.error().text();
    listener_ = std::move(*l);
  }
  ~SilentServer() {
    // Stopping comes before joining: it makes the blocked accept fail, which ends the acceptor's
    // loop. The other way round, join would wait forever. The thread is not joinable when serve
    // was never called.
    listener_->stop();
    if (acceptor_.joinable()) acceptor_.join();
  }
  int port() const { return listener_->port(); }
  // Accepts in the background; `accepted` fires at each connection.
  void serve(std::function<void()> accepted) {
    acceptor_ = std::thread([this, accepted] {
      for (;;) {
        auto s = listener_->accept();
        if (!s) return;
        // The socket is kept before `accepted` runs, so the connection stays open and the client
        // sees silence rather than a closed connection.
        held_.push_back(std::move(*s));
        accepted();
      }
    });
  }

 private:
  std::unique_ptr<net::Listener> listener_;
  std::thread acceptor_;
  std::vector<net::Socket> held_;  // the acceptor's
};

TEST(Inspector, ACancelledJobStopsAHangingInspectionAtOnce) {
  for (std::string engine : {"mariadb", "postgres"}) {
    SCOPED_TRACE(engine);
    SilentServer server;
    auto [ctx, cancel] = withCancel({});
    // Cancelling from the acceptor's thread guarantees that the client has already reached the
    // server. With "disable" there is no TLS step, so the wait cut short belongs to the login
    // connection itself.
    server.serve([c = cancel] { c(); });  // cancelled while the client waits for the server
    Inspector in;
    auto started = std::chrono::steady_clock::now();
    auto res = in.Inspect(ctx, api::Connection{engine, "127.0.0.1", server.port(), "u", "p", "disable"}, "");
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrCanceled)) << res.error().text();
    // Well below the inspection's own limit of 15 s, so a run that ended by time-out instead of by
    // the cancellation fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST(Inspector, AClosedPortIsUnreachable) {
  int port = SilentServer().port();  // closed again once the value is gone
  Inspector in;
  for (std::string engine : {"mysql", "postgres"}) {
    SCOPED_TRACE(engine);
    // "verify" with no CA given: an unreachable server must still be reported as such, not as a
    // certificate problem.
    auto res = in.Inspect({}, api::Connection{engine, "127.0.0.1", port, "u", "p", "verify"}, "");
    ASSERT_FALSE(res);
    EXPECT_EQ(Classify(res.error()), "host_unreachable") << res.error().text();
  }
}

}  // namespace
}  // namespace velmora::dbdump
