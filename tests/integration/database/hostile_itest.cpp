// Connection tests of the built agent against a hostile MySQL server: one
// that offers no TLS, asks for the password in clear, or answers with an
// endless list of databases. Whatever the encryption setting, the password
// never crosses the wire in clear and the agent stays small.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/format.h"
#include "tests/integration/database/fixture.h"
#include "tests/lab/fakemysql.h"

namespace velmora::dbtest {
namespace {

using namespace std::chrono_literals;

const char kSecret[] = "Contrasenia-Secreta-42";

// The largest resident size the process has had, from /proc.
int64_t peakResidentKiB(int pid) {
  std::ifstream in(format("/proc/%d/status", static_cast<int64_t>(pid)));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  return -1;
}

struct Server {
  std::string name;
  lab::FakeMySQLOptions opts;
};

struct Case {
  std::string server, ssl;
  bool withCA;          // "verify" with the fake's CA in the policy
  std::string code;     // the failure code
  std::string message;  // a part of the message
  bool loggedIn;        // the fake answered a login
};

TEST(HostileMySQL, NoPasswordInClearAndABoundedAgentInEveryEncryptionMode) {
  const uint64_t kNames = 300ull << 20;
  const std::vector<Server> servers = {
      {"plain, asks for the password in clear", {.authSwitch = "mysql_clear_password"}},
      {"plain, asks for the password through dialog", {.authSwitch = "dialog"}},
      {"plain, 300 MB of database names", {.databaseNameBytes = kNames}},
      {"TLS, asks for the password in clear, 300 MB of names",
       {.tls = true, .authSwitch = "mysql_clear_password", .databaseNameBytes = kNames}},
      {"plain, one database name of 200 MB", {.firstNameBytes = 200ull << 20}},
  };
  const std::string refused = "restricted_auth";
  const std::string noTLS = "el servidor no ofrece TLS y la conexión lo exige";
  const std::string tooMany = "la lista de bases del servidor pasa de 64 MiB";
  const std::string sslRequired = "SSL is required";
  const std::vector<Case> cases = {
      {servers[0].name, "", false, "unknown", refused, false},
      {servers[0].name, "prefer", false, "unknown", refused, false},
      {servers[0].name, "disable", false, "unknown", refused, false},
      {servers[0].name, "require", false, "unknown", noTLS, false},
      {servers[0].name, "verify", false, "unknown", sslRequired, false},
      {servers[1].name, "", false, "unknown", refused, false},
      {servers[1].name, "prefer", false, "unknown", refused, false},
      {servers[1].name, "disable", false, "unknown", refused, false},
      {servers[1].name, "require", false, "unknown", noTLS, false},
      {servers[1].name, "verify", false, "unknown", sslRequired, false},
      {servers[2].name, "", false, "unknown", tooMany, true},
      {servers[2].name, "prefer", false, "unknown", tooMany, true},
      {servers[2].name, "disable", false, "unknown", tooMany, true},
      {servers[2].name, "require", false, "unknown", noTLS, false},
      {servers[2].name, "verify", false, "unknown", sslRequired, false},
      // Over TLS only "require" and "verify" guarantee the encryption that a
      // password in clear needs.
      {servers[3].name, "", false, "unknown", refused, false},
      {servers[3].name, "prefer", false, "unknown", refused, false},
      {servers[3].name, "disable", false, "unknown", refused, false},
      {servers[3].name, "require", false, "unknown", tooMany, true},
      {servers[3].name, "verify", true, "unknown", tooMany, true},
      {servers[3].name, "verify", false, "invalid_certificate", "", false},
      // The client refuses a packet past its limit and drops the connection.
      {servers[4].name, "", false, "host_unreachable", "Lost connection", true},
  };

  AgentRun run(nullptr);
  run.start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " / ssl \"" + c.ssl + "\"" + (c.withCA ? " with its CA" : ""));
    const Server& server =
        *std::find_if(servers.begin(), servers.end(), [&](const Server& s) { return s.name == c.server; });
    std::string dir = run.dir() + "/fake-" + std::to_string(n);
    std::filesystem::create_directories(dir);
    auto fake = lab::FakeMySQL::start(dir, server.opts);
    ASSERT_TRUE(fake) << fake.error().text();
    Json conn = {{"engine", "mariadb"},  {"host", "127.0.0.1"}, {"port", (*fake)->port()},
                 {"username", "backup"}, {"password", kSecret}, {"ssl", c.ssl}};
    if (c.withCA) conn["caCert"] = (*fake)->caPEM();
    std::string id = format("hostil-%d", static_cast<int64_t>(n++));
    run.api().addJob(connectionTest(id, conn));
    auto res = run.testResult(id);
    ASSERT_TRUE(res) << run.agent().log().text();
    std::string received = (*fake)->received();
    std::cout << format("%s | ssl %q%s | recibió %d bytes, %d conexiones, %d logins, %d MiB de nombres enviados | %s\n",
                        c.server, c.ssl, c.withCA ? " con su CA" : "", static_cast<int64_t>(received.size()),
                        static_cast<int64_t>((*fake)->connections()), static_cast<int64_t>((*fake)->logins()),
                        static_cast<int64_t>((*fake)->namesSent() >> 20), res->dump());
    EXPECT_EQ(received.find(kSecret), std::string::npos) << "the password crossed the wire in clear";
    EXPECT_EQ((*res)["ok"], false);
    EXPECT_EQ((*res)["code"], c.code);
    EXPECT_NE(res->value("message", std::string()).find(c.message), std::string::npos);
    EXPECT_EQ((*fake)->logins() > 0, c.loggedIn);
  }
  int64_t peak = peakResidentKiB(run.agent().pid());
  std::cout << format("memoria máxima del agente: %d KiB\n", peak);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 30 * 1024);
  EXPECT_EQ(run.agent().log().text().find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace velmora::dbtest
