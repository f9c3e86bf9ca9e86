// The built agent against the fake management API over HTTPS.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/lab/fakeapi.h"
#include "tests/support/agentprocess.h"
#include "tests/support/secretscan.h"
#include "tests/support/tempdir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using lab::Json;
using lab::Reply;
using lab::ServerRequest;
using Clock = std::chrono::steady_clock;

const char kRegistration[] = "vle_fake0123";
const char kAgentToken[] = "vla_fake0123";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class AgentRunTest : public ::testing::Test {
 protected:
  AgentRunTest() : dir_("velmora-agent-it"), fake_(dir_.path()) {
    // A restic that writes down how it was called.
    resticLog_ = dir_.file("restic-calls");
    std::string script = "#!/bin/sh\nprintf 'args: %s\\n' \"$*\" >> " + resticLog_ + "\nenv >> " + resticLog_ +
                         "\necho 'restic 0.18.0 compiled with go1.24.4 on linux/amd64'\n";
    std::ofstream(dir_.file("restic")) << script;
    chmod(dir_.file("restic").c_str(), 0755);
  }

  std::unique_ptr<testing::AgentProcess> start(const std::string& registrationToken, const std::string& restic,
                                               const std::string& pollInterval = "500ms") {
    return std::make_unique<testing::AgentProcess>(
        testing::AgentSetup{.binary = AGENT_BIN,
                            .apiURL = fake_.url(),
                            .caFiles = {fake_.caFile()},
                            .dir = dir_.path(),
                            .registrationToken = registrationToken,
                            .restic = restic},
        std::vector<std::string>{"run", "-heartbeat-interval", "1s", "-poll-interval", pollInterval});
  }

  testing::TempDir dir_;
  lab::FakeAPI fake_;
  std::string resticLog_;
};

TEST_F(AgentRunTest, RunsHeartbeatsClaimsAndStopsCleanly) {
  fake_.script("POST", "/agent/heartbeat", Reply{503, {}, "mantenimiento"}, 2);
  for (const char* run : {"r1", "r2"}) fake_.addJob({{"kind", "verify"}, {"runId", run}, {"jobId", "j"}});
  // A poll interval well above the time a claim takes, so that "back to back"
  // and "one per interval" stay apart on a loaded machine.
  auto agent = start(kRegistration, dir_.file("restic"), "3s");

  auto started = agent->log().waitFor("agente iniciado", 15s);
  ASSERT_TRUE(started) << "no start line";
  EXPECT_EQ((*started)["agentId"], "agt_1");
  EXPECT_EQ((*started)["version"], "v1.1.0");
  EXPECT_EQ((*started)["restic"], "0.18.0");
  EXPECT_EQ((*started)["remoteUpdate"], false);
  EXPECT_EQ((*started)["toolsDir"], dir_.file("tools"));
  ASSERT_TRUE(fake_.waitForCount("POST", "/agent/heartbeat", 6, 20s));
  ASSERT_TRUE(fake_.waitForCount("POST", "/agent/jobs/claim", 5, 20s));
  ASSERT_TRUE(fake_.waitForCount("POST", "/agent/runs/*/result", 2, 20s));

  auto beats = fake_.requests("POST", "/agent/heartbeat");
  // Never faster than the interval; that they keep coming is the wait above.
  for (size_t i = 1; i < beats.size(); ++i)
    EXPECT_GE(seconds(beats[i].at - beats[i - 1].at), 0.95) << "heartbeat " << i;
  // Nothing is claimed before the first heartbeat that worked (the third).
  auto claims = fake_.requests("POST", "/agent/jobs/claim");
  EXPECT_GT(claims[0].at, beats[2].at);
  // Two jobs: three claims within one poll interval (no wait after a job),
  // then an empty answer makes it wait a whole interval each time.
  EXPECT_LT(seconds(claims[2].at - claims[0].at), 3.0);
  EXPECT_GE(seconds(claims[3].at - claims[2].at), 2.95);
  EXPECT_GE(seconds(claims[4].at - claims[3].at), 2.95);

  Json hb = Json::parse(beats.back().body);
  EXPECT_EQ(hb["version"], "v1.1.0");
  EXPECT_EQ(hb["os"], "linux");
  EXPECT_EQ(hb["resticVersion"], "0.18.0");
  EXPECT_FALSE(hb["osVersion"].get<std::string>().empty());
  auto caps = hb["capabilities"].get<std::vector<std::string>>();
  // The full edition backs databases up; the legacy one says it is legacy.
  const bool full = std::string_view(AGENT_EDITION) == "full";
  EXPECT_EQ(std::find(caps.begin(), caps.end(), "legacy") != caps.end(), !full);
  EXPECT_EQ(std::find(caps.begin(), caps.end(), "database") != caps.end(), full);
  EXPECT_EQ(hb["runMode"], "manual");
  EXPECT_TRUE(hb.contains("volumes"));
  for (const auto& r : fake_.requests("POST", "/agent/runs/*/result"))
    EXPECT_EQ(r.body, R"({"status":"failed","errors":["el agente no sabe ejecutar jobs de tipo \"verify\""]})");
  for (const auto& r : fake_.requests()) {
    if (r.path == "/agent/register") continue;
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kAgentToken) << r.path;
  }

  agent->signal(SIGTERM);
  EXPECT_TRUE(agent->log().waitFor("agente detenido", 10s));
  EXPECT_EQ(agent->wait(10s), 0);

  // The tokens reach no line of its standard output or error, nothing sent to
  // the API, and neither restic's command line nor its environment.
  std::string out = agent->log().text();
  EXPECT_NE(out.find("\"msg\":\"agente registrado\""), std::string::npos);
  auto calls = readFile(resticLog_);
  ASSERT_TRUE(calls);
  EXPECT_NE(calls->find("args: version\n"), std::string::npos) << *calls;
  testing::expectNoSecrets({kRegistration, kAgentToken},
                           {{"the agent's output", out}, {"restic's calls", *calls}, testing::sentToAPI(fake_)});
}

// Both tokens come from the environment as flag defaults: the usage text
// says they are set without showing them.
TEST_F(AgentRunTest, TheUsageTextNeverShowsTheTokens) {
  auto places = testing::usageTexts({.binary = AGENT_BIN,
                                     .apiURL = fake_.url(),
                                     .dir = dir_.path(),
                                     .registrationToken = kRegistration,
                                     .restic = dir_.file("restic"),
                                     .env = {std::string("VELMORA_AGENT_TOKEN=") + kAgentToken}});
  testing::expectNoSecrets({kRegistration, kAgentToken}, places);
  EXPECT_TRUE(fake_.requests().empty());
}

// The agent holds its token and repository keys: it leaves no core dump, its
// tools folder is open to reading only whatever the umask, and a crash still
// says in the log what ended it.
TEST_F(AgentRunTest, NoCoreDumpsAReadOnlyToolsFolderAndACrashInTheLog) {
  mode_t old = ::umask(0);
  auto agent = start(kRegistration, dir_.file("restic"));
  ::umask(old);
  ASSERT_TRUE(agent->log().waitFor("agente iniciado", 15s)) << "no start line";

  std::ifstream limits("/proc/" + std::to_string(agent->pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line))
    if (line.starts_with("Max core file size")) std::istringstream(line.substr(18)) >> soft >> hard;
  EXPECT_EQ(soft, "0");
  EXPECT_EQ(hard, "0");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("tools").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  agent->signal(SIGSEGV);
  EXPECT_EQ(agent->wait(15s), 128 + SIGSEGV);
  auto crash = agent->log().waitFor("el agente terminó por una señal", 5s);
  ASSERT_TRUE(crash) << agent->log().text();
  EXPECT_EQ((*crash)["signal"], "SIGSEGV");
  EXPECT_EQ((*crash)["level"], "ERROR");
}

TEST_F(AgentRunTest, ARefusedRegistrationTokenEndsWith78) {
  auto agent = start("vle_usado", dir_.file("restic"));
  EXPECT_EQ(agent->wait(20s), 78);
  auto failed = agent->log().logged("el agente terminó con error");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"],
            "el token de registro no sirve (ya se usó, venció o se generó otro): POST /agent/register: HTTP 401: "
            "token de registro inválido");
  EXPECT_TRUE(agent->log().logged("agente iniciado").empty());
  EXPECT_EQ(fake_.requests("POST", "/agent/heartbeat").size(), 0u);
  std::string out = agent->log().text();
  EXPECT_EQ(out.find("vle_usado"), std::string::npos) << out;
}

TEST_F(AgentRunTest, BadAnswersNeitherCrashNorSpin) {
  fake_.script("POST", "/agent/heartbeat", Reply{200, {}, "<html>no</html>"});
  fake_.script("POST", "/agent/heartbeat", Reply{200, {}, std::string(5 << 20, 'x')});
  // The connection dies after the server has read the heartbeat: nothing
  // sends it again, the agent logs it and goes on.
  fake_.script("POST", "/agent/heartbeat", Reply{.action = Reply::Action::Reset});
  fake_.script("POST", "/agent/jobs/claim", Reply{200, {}, "{\"job\": 42}"}, 2);
  auto agent = start(kRegistration, "/nonexistent/restic");

  auto noRestic = agent->log().waitFor("no se encontró restic", 15s);
  ASSERT_TRUE(noRestic);
  EXPECT_EQ((*noRestic)["bin"], "/nonexistent/restic");
  ASSERT_TRUE(fake_.waitForCount("POST", "/agent/jobs/claim", 3, 20s));
  // Every heartbeat arrived exactly once: one per interval, none right behind another.
  auto beats = fake_.requests("POST", "/agent/heartbeat");
  ASSERT_GE(beats.size(), 4u);
  for (size_t i = 1; i < beats.size(); ++i) EXPECT_GE(seconds(beats[i].at - beats[i - 1].at), 0.95) << i;
  auto claims = fake_.requests("POST", "/agent/jobs/claim");
  EXPECT_GT(claims[0].at, beats[3].at);
  for (size_t i = 1; i < claims.size(); ++i) EXPECT_GE(seconds(claims[i].at - claims[i - 1].at), 0.48);
  EXPECT_FALSE(Json::parse(beats[3].body).contains("resticVersion"));

  auto failed = agent->log().logged("heartbeat fallido");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with("POST /agent/heartbeat: respuesta inválida: "));
  EXPECT_TRUE(failed[1]["error"].get<std::string>().starts_with("POST /agent/heartbeat: respuesta inválida: "));
  EXPECT_TRUE(failed[2]["error"].get<std::string>().starts_with("POST " + fake_.url() + "/agent/heartbeat: "));
  auto polls = agent->log().logged("polling de jobs fallido");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(
      polls[0]["error"],
      "POST /agent/jobs/claim: respuesta inválida: json: cannot unmarshal number into field \"job\" of type object");

  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s), 0);
}

TEST_F(AgentRunTest, ADyingConnectionClaimsNoJobTwiceAndTheResultIsRetriedByTheAgent) {
  // The API hands out a job for every claim it reads. The first one's answer
  // is lost with its connection: that job stays with the API, which gives up
  // on it later; the next claim, one poll interval on, gets the next job.
  std::atomic<int> claimsRead{0};
  fake_.handle("POST", "/agent/jobs/claim", [&](const ServerRequest&) {
    int n = ++claimsRead;
    if (n == 1) return Reply{.action = Reply::Action::Reset};
    if (n == 2) return Reply::json(200, Json{{"job", {{"kind", "verify"}, {"runId", "r2"}, {"jobId", "j"}}}}.dump());
    return Reply{204, {}, ""};
  });
  // The first report of the result dies the same way: the agent's own retry
  // sends it again after its pause, not the transport at once.
  fake_.script("POST", "/agent/runs/*/result", Reply{.action = Reply::Action::Reset});
  auto agent = start(kRegistration, dir_.file("restic"));

  ASSERT_TRUE(fake_.waitForCount("POST", "/agent/runs/*/result", 2, 30s));
  auto claims = fake_.requests("POST", "/agent/jobs/claim");
  ASSERT_GE(claims.size(), 2u);
  EXPECT_GE(seconds(claims[1].at - claims[0].at), 0.48);
  auto polls = agent->log().logged("polling de jobs fallido");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_TRUE(polls[0]["error"].get<std::string>().starts_with("POST " + fake_.url() + "/agent/jobs/claim: "));

  auto results = fake_.requests("POST", "/agent/runs/*/result");
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_EQ(r.path, "/agent/runs/r2/result");
  EXPECT_GE(seconds(results[1].at - results[0].at), 1.9);  // the agent's pause between reports
  auto retried = agent->log().logged("reintentando reportar el resultado");
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried[0]["attempt"], 1);
  EXPECT_TRUE(retried[0]["error"].get<std::string>().starts_with("POST " + fake_.url() + "/agent/runs/r2/result: "));
  EXPECT_TRUE(agent->log().logged("no se pudo reportar el resultado").empty());

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(10s), 0);
  EXPECT_EQ(fake_.requests("POST", "/agent/runs/*/result").size(), 2u);
}

}  // namespace
}  // namespace velmora
