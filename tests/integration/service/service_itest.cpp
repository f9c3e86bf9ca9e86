// The built agent started as systemd starts its service: a notification
// socket and an invocation id in its environment, the log in its file.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/lab/fakeapi.h"
#include "tests/support/agentprocess.h"
#include "tests/support/fakesystemd.h"
#include "tests/support/loglines.h"
#include "tests/support/tempdir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::Json;

// 10485760 bytes. It has to agree with the size at which the agent rotates its log, or the
// prepared files below would not cause a rotation.
constexpr int64_t kLogLimit = 10 * 1024 * 1024;

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : dir_("velmora-svc-it"), fake_(dir_.path()), systemd_(dir_.path()) {
    std::ofstream(dir_.file("restic")) << "#!/bin/sh\necho 'restic 0.18.0 compiled with go1.24.4 on linux/amd64'\n";
    fs::permissions(dir_.file("restic"), fs::perms(0755));
  }

  std::unique_ptr<testing::AgentProcess> start(const std::string& registrationToken, std::vector<std::string> env = {},
                                               const std::string& stateDir = "") {
    // Adds the fake systemd's variables to the caller's, so every agent started here runs as a
    // service. env is taken by value and can be extended freely.
    for (auto& e : systemd_.env()) env.push_back(e);
    return std::make_unique<testing::AgentProcess>(
        testing::AgentSetup{.binary = AGENT_BIN,
                            .apiURL = fake_.url(),
                            .caFiles = {fake_.caFile()},
                            .dir = dir_.path(),
                            .stateDir = stateDir,
                            .registrationToken = registrationToken,
                            .restic = dir_.file("restic"),
                            .env = env},
        std::vector<std::string>{"run", "-heartbeat-interval", "300ms", "-poll-interval", "300ms"});
  }

  // Assumes the default state folder; an agent started with another stateDir does not log here.
  std::string logPath() const { return dir_.file("state/logs/agent.log"); }
  // Reads the file afresh on each call. A file not yet created counts as empty, and lines moved
  // away by a rotation are no longer seen.
  std::vector<Json> fileLines() const { return testing::logLinesOfText(readFile(logPath()).value_or("")); }
  // Waits for a line of the log file with this message.
  bool waitForLogged(const std::string& msg, Duration timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looks once before checking the time, so a zero timeout still gets one try; then it polls
    // every 50 ms.
    do {
      if (!testing::logged(fileLines(), msg).empty()) return true;
      usleep(50000);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // Declared first because the two fakes are built from its path; it is also destroyed last, after
  // they have stopped using the folder.
  testing::TempDir dir_;
  lab::FakeAPI fake_;
  testing::FakeSystemd systemd_;
};

TEST_F(ServiceTest, ReadyWhenRunningFeedsTheWatchdogAndStopsOnSigterm) {
  // 400000 microseconds, so a watchdog message is due well within the 5 s allowed below.
  auto agent = start(testing::kRegistrationToken, {"WATCHDOG_USEC=400000"});
  ASSERT_TRUE(systemd_.waitFor("READY=1", 15s)) << agent->log().text();
  ASSERT_TRUE(waitForLogged("agente iniciado", 15s)) << agent->log().text();
  ASSERT_TRUE(fake_.waitForCount("POST", "/agent/heartbeat", 2, 15s));
  EXPECT_TRUE(systemd_.waitFor("WATCHDOG=1", 5s));
  EXPECT_EQ(Json::parse(fake_.requests("POST", "/agent/heartbeat").back().body)["runMode"], "service");
  // With a zero timeout this only looks at what has already arrived.
  EXPECT_FALSE(systemd_.waitFor("STOPPING=1", 0s)) << "stopping before the stop request";

  agent->signal(SIGTERM);
  EXPECT_TRUE(systemd_.waitFor("STOPPING=1", 10s));
  EXPECT_EQ(agent->wait(15s), 0);
  EXPECT_FALSE(testing::logged(fileLines(), "agente detenido").empty());
  // Nothing goes to the console in service mode.
  EXPECT_TRUE(testing::logLines(agent->log().lines()).empty()) << agent->log().text();
  EXPECT_EQ(fs::status(logPath()).permissions() & fs::perms::all, fs::perms(0600));
}

// The watchdog hears of the heartbeat loop's own progress: a loop stuck in a
// heartbeat that gets no answer (for longer than the watchdog's time, here
// 2 s) stops the notifications, and systemd's signal then ends the agent.
TEST_F(ServiceTest, AStuckHeartbeatLoopLetsTheWatchdogFire) {
  auto agent = start(testing::kRegistrationToken, {"WATCHDOG_USEC=2000000"});
  ASSERT_TRUE(fake_.waitForCount("POST", "/agent/heartbeat", 3, 15s)) << agent->log().text();
  EXPECT_FALSE(systemd_.waitForSilence("WATCHDOG=1", 2s, 4s)) << "not fed while the agent works";
  fake_.script("POST", "/agent/heartbeat", lab::Reply{.action = lab::Reply::Action::Hang}, 1000);
  EXPECT_TRUE(systemd_.waitForSilence("WATCHDOG=1", 2s, 20s)) << "fed while the heartbeat loop is stuck";
  agent->signal(SIGABRT);  // systemd's WatchdogSignal
  EXPECT_EQ(agent->wait(15s), 128 + SIGABRT);
}

// A restart for an update (here the rollback at a new version's fourth
// start) says so in the status line, not that the agent failed.
TEST_F(ServiceTest, ARestartForAnUpdateSaysSoInTheStatusLine) {
  std::ofstream(dir_.file("agent")) << "nuevo";
  std::ofstream(dir_.file("agent.prev")) << "anterior";
  lab::Json rec = {{"runId", "run-up"},
                   {"jobId", "job-up"},
                   {"from", "v1.0.0"},
                   {"to", AGENT_VERSION},
                   {"binaries", {dir_.file("agent")}},
                   {"startedAt", "2026-01-01T00:00:00Z"},
                   {"attempts", 3}};
  ASSERT_FALSE(writeFileAtomic(dir_.dir("state"), "update.json", rec.dump(2)));
  auto agent = start(testing::kRegistrationToken);
  EXPECT_EQ(agent->wait(20s), 75);
  EXPECT_EQ(*readFile(dir_.file("agent")), "anterior");
  std::string statuses;
  for (const auto& n : systemd_.received())
    if (n.find("STATUS=") != std::string::npos) statuses += n + "\n";
  EXPECT_NE(statuses.find("STATUS=el agente termina para volver a arrancar con el binario que quedó instalado"),
            std::string::npos)
      << statuses;
  EXPECT_EQ(statuses.find("terminó con error"), std::string::npos) << statuses;
}

TEST_F(ServiceTest, ARefusedTokenExits78IntoALogThatRotatesAt10MiB) {
  // The log is 100 bytes short of its limit: the first line starts a new file.
  fs::create_directories(dir_.file("state/logs"));
  std::ofstream(logPath()) << "";
  // Grows the empty file with zero bytes to 10485760 - 100 = 10485660, without writing 10 MiB of
  // log lines.
  fs::resize_file(logPath(), kLogLimit - 100);

  auto agent = start("vle_usado");
  EXPECT_EQ(agent->wait(20s), 78);
  auto failed = testing::logged(fileLines(), "el agente terminó con error");
  ASSERT_EQ(failed.size(), 1u) << *readFile(logPath());
  EXPECT_NE(failed[0]["error"].get<std::string>().find("el token de registro no sirve"), std::string::npos);
  // The same size as prepared: the old log was moved aside whole and nothing was added to it. The
  // small new file holds just this run's lines.
  EXPECT_EQ(fs::file_size(dir_.file("state/logs/agent.1.log")), static_cast<uintmax_t>(kLogLimit - 100));
  EXPECT_LT(fs::file_size(logPath()), 4096u);
  // The refused token itself must not end up in the log.
  EXPECT_EQ(readFile(logPath())->find("vle_usado"), std::string::npos);
  EXPECT_EQ(fake_.requests("POST", "/agent/heartbeat").size(), 0u);
}

// The journal gets the crash line on standard output; agent.log gets it too,
// in the file being written after a rotation, not in the one before.
TEST_F(ServiceTest, ACrashIsLoggedInTheCurrentLogFileAndTheJournal) {
  fs::create_directories(dir_.file("state/logs"));
  std::ofstream(logPath()) << "";
  // Forces a rotation at the first line, so the crash comes when the agent has already changed
  // files; the check for agent.1.log below confirms it.
  fs::resize_file(logPath(), kLogLimit - 100);

  auto agent = start(testing::kRegistrationToken);
  ASSERT_TRUE(waitForLogged("agente iniciado", 15s)) << agent->log().text();
  ASSERT_TRUE(fs::exists(dir_.file("state/logs/agent.1.log")));
  agent->signal(SIGSEGV);
  // A death by signal is reported as in a shell: 128 + 11 = 139 for SIGSEGV.
  EXPECT_EQ(agent->wait(15s), 128 + SIGSEGV);

  auto crash = testing::logged(fileLines(), "el agente terminó por una señal");
  ASSERT_EQ(crash.size(), 1u) << *readFile(logPath());
  EXPECT_EQ(crash[0]["signal"], "SIGSEGV");
  EXPECT_EQ(crash[0]["level"], "ERROR");
  // Still the prepared size, so the crash line did not go to the file that was open before the
  // rotation.
  EXPECT_EQ(fs::file_size(dir_.file("state/logs/agent.1.log")), static_cast<uintmax_t>(kLogLimit - 100));
  EXPECT_TRUE(agent->log().waitFor("el agente terminó por una señal", 5s)) << agent->log().text();
}

TEST_F(ServiceTest, AnUnwritableStateFolderExits1BeforeAnythingIsSent) {
  // A regular file stands where a parent folder is needed, so creating the state folder fails even
  // for root, whom permission bits would not stop.
  std::ofstream(dir_.file("archivo")) << "x";
  auto agent = start(testing::kRegistrationToken, {}, dir_.file("archivo/state"));
  EXPECT_EQ(agent->wait(20s), 1);
  EXPECT_TRUE(systemd_.received().empty());
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(agent->log().lines().empty()) << agent->log().text();
}

}  // namespace
}  // namespace velmora
