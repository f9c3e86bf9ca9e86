// Self-updates of the Windows agent under Wine: an older agent that trusts a
// throw-away release key (velmora_update_agent.exe of the windows-x64 build)
// updates itself to agent.exe from a release the fake API serves, in a
// program folder of the test's own with restic.exe beside it; the test starts
// the agent again after each exit, as the service's recovery would.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/integration/windows/fixture.h"
#include "tests/lab/release.h"
#include "tests/support/requirelab.h"

namespace velmora::itest {
namespace {

using namespace std::chrono_literals;

const char kV1[] = "v0.9.0";  // velmora_update_agent.exe
const char kUpdateAgent[] = WINDOWS_BUILD "/tests/integration/windows/velmora_update_agent.exe";
const char kKeyDir[] = WINDOWS_BUILD "/tests/integration/windows/releasekey";

std::string slurp(const std::string& path) {
  auto t = readFile(path);
  return t ? *t : "<none>";
}

bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// A setting of the windows-x64 build's cache; empty when it has none.
std::string buildSetting(const std::string& name) {
  auto cache = readFile(std::string(WINDOWS_BUILD) + "/CMakeCache.txt");
  const std::string key = "\n" + name + ":STRING=";
  size_t at = cache ? cache->find(key) : std::string::npos;
  if (at == std::string::npos) return "";
  at += key.size();
  return cache->substr(at, cache->find('\n', at) - at);
}

class WindowsUpdateTest : public WindowsAgentTest {
 protected:
  void SetUp() override {
    WindowsAgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    REQUIRE_LAB(exists(kUpdateAgent) ? ""
                                     : std::string("no ") + kUpdateAgent + " (cmake --build --preset windows-x64)");
    REQUIRE_LAB(resticExe().empty() ? "no restic.exe for the lab (scripts/restic-windows)" : "");
    v2Version_ = buildSetting("VELMORA_VERSION");
    ASSERT_NE(v2Version_, "") << "no VELMORA_VERSION in " WINDOWS_BUILD "/CMakeCache.txt";
    const std::string arch = edition() == "full" ? "amd64" : "386-legacy";
    agentAsset_ = "velmora-agent-windows-" + arch + ".exe";
    resticAsset_ = "restic-windows-" + arch + ".exe";
    key_.publicBase64 = slurp(std::string(kKeyDir) + "/pub.b64");
    key_.privatePem = slurp(std::string(kKeyDir) + "/key.pem");
    v1_ = slurp(kUpdateAgent);
    v2_ = slurp(WINDOWS_AGENT);
    restic_ = slurp(resticExe());
    // Trailing bytes make another file that runs as the same program.
    newRestic_ = restic_ + "velmora-test\n";
    std::filesystem::create_directories(bin());
    installV1();
    api_->handle("GET", "/releases/*/*", lab::serveFolder(dir_.path()));
    agentExe_ = agent();
  }

  std::string bin() const { return folder_->unixFile("Velmora"); }
  std::string agent() const { return bin() + "/agent.exe"; }
  std::string restic() const { return bin() + "/restic.exe"; }
  std::string record() const { return folder_->unixFile("estado/update.json"); }

  // Written aside and moved into place, as an installation would.
  static void install(const std::string& path, const std::string& content) {
    const std::string aside = path + ".installing";
    std::ofstream(aside, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::rename(aside, path);
  }
  // v1 and restic afresh, with nothing an earlier update left.
  void installV1() {
    install(agent(), v1_);
    install(restic(), restic_);
    for (const char* leftover : {".prev", ".failed"}) {
      std::filesystem::remove(agent() + leftover);
      std::filesystem::remove(restic() + leftover);
    }
  }
  // The release of agent.exe, with this restic.exe.
  void publish(const std::string& resticContent) {
    ASSERT_FALSE(lab::writeRelease(dir_.path() + "/releases", v2Version_,
                                   {{agentAsset_, v2_}, {resticAsset_, resticContent}}, key_));
  }
  void addUpdateJob(const std::string& runId) {
    api_->addJob({{"kind", "update"}, {"runId", runId}, {"jobId", "job-" + runId}, {"version", v2Version_}});
  }

  // The installed agent, as the service starts it; more settings in env.
  std::unique_ptr<testing::AgentProcess> startInstalled(const std::string& confirmTimeout = "60s",
                                                        std::vector<std::string> env = {}) const {
    env.push_back("VELMORA_RESTIC_BIN=" + folder_->windowsFile("Velmora\\restic.exe"));
    return startRun({"-download-url", api_->url() + "/releases/", "-update-confirm-timeout", confirmTimeout}, env);
  }
  // v1 takes the update job and ends to be started again.
  void updateToV2(const std::string& runId) {
    addUpdateJob(runId);
    auto v1 = startInstalled();
    ASSERT_EQ(v1->wait(180s), 75) << v1->log().text();
    ASSERT_TRUE(slurp(agent()) == v2_) << "agent.exe is not the new version";
  }
  // Starts the installed agent again after each exit until one start settles
  // the run's update: the new version confirms it, or the old one reports it
  // failed. Null when none did within four starts.
  std::unique_ptr<testing::AgentProcess> superviseUntilSettled(const std::string& runId) {
    for (int starts = 1; starts <= 4; ++starts) {
      if (!exists(agent())) {
        ADD_FAILURE() << "no agent.exe to start";
        return nullptr;
      }
      auto a = startInstalled();
      for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
        if (!a->log().logged("agente actualizado").empty() ||
            !api_->requests("POST", "/agent/runs/" + runId + "/result").empty())
          return a;
        if (a->wait(200ms)) break;
      }
      if (!a->wait(0ms)) {
        ADD_FAILURE() << "start " << starts << " neither settled the update nor ended:\n" << a->log().text();
        return nullptr;
      }
    }
    return nullptr;
  }
  // Ctrl+C, which Wine delivers for SIGINT.
  static std::optional<int> stop(testing::AgentProcess& a) {
    a.signal(SIGINT);
    return a.wait(30s);
  }
  std::vector<std::string> capabilities() const {
    return Json::parse(api_->requests("POST", "/agent/heartbeat").back().body)["capabilities"];
  }

  lab::SigningKey key_;
  std::string v2Version_, agentAsset_, resticAsset_, v1_, v2_, restic_, newRestic_;
};

TEST_F(WindowsUpdateTest, UpdatesItsRunningProgramAndConfirmsOnTheFirstHeartbeat) {
  publish(newRestic_);
  addUpdateJob("run-up");
  auto v1 = startInstalled();
  auto started = v1->log().waitFor("agente iniciado", 60s);
  ASSERT_TRUE(started) << v1->log().text();
  EXPECT_EQ((*started)["remoteUpdate"], true);
  ASSERT_EQ(v1->wait(180s), 75) << v1->log().text();
  auto caps = capabilities();
  EXPECT_NE(std::find(caps.begin(), caps.end(), "self-update"), caps.end());

  // The running program was moved aside, the new one moved to its name.
  EXPECT_TRUE(slurp(agent()) == v2_);
  EXPECT_TRUE(slurp(agent() + ".prev") == v1_);
  EXPECT_TRUE(slurp(restic()) == newRestic_);
  EXPECT_TRUE(slurp(restic() + ".prev") == restic_);
  EXPECT_FALSE(exists(bin() + "/.update"));
  Json rec = Json::parse(slurp(record()));
  EXPECT_EQ(rec["from"], kV1);
  EXPECT_EQ(rec["to"], v2Version_);
  EXPECT_EQ(rec["binaries"],
            Json::array({folder_->windowsFile("Velmora\\restic.exe"), folder_->windowsFile("Velmora\\agent.exe")}));
  EXPECT_EQ(rec["attempts"], 0);

  size_t beats = api_->requests("POST", "/agent/heartbeat").size();
  auto v2 = startInstalled();
  ASSERT_TRUE(v2->log().waitFor("agente actualizado", 60s)) << v2->log().text();
  EXPECT_FALSE(exists(record()));
  ASSERT_TRUE(api_->waitForCount("POST", "/agent/heartbeat", beats + 3, 30s));
  EXPECT_EQ(v2->log().logged("agente actualizado").size(), 1u);
  EXPECT_EQ(Json::parse(api_->requests("POST", "/agent/heartbeat").back().body)["version"], v2Version_);
  EXPECT_EQ(stop(*v2), 0) << v2->log().text();
  EXPECT_TRUE(api_->requests("POST", "/agent/runs/run-up/result").empty());
  // The old version stays as ".prev" until the next update.
  EXPECT_TRUE(slurp(agent() + ".prev") == v1_);
}

// With restic.exe as the release has it, only agent.exe is swapped; the new
// version, which cannot reach the API, moves itself aside as ".failed" while
// it runs and puts the old one back.
TEST_F(WindowsUpdateTest, NewVersionThatCannotReachTheApiIsRolledBack) {
  publish(restic_);
  updateToV2("run-back");
  EXPECT_EQ(Json::parse(slurp(record()))["binaries"], Json::array({folder_->windowsFile("Velmora\\agent.exe")}));
  EXPECT_FALSE(exists(restic() + ".prev"));

  auto v2 = startInstalled("3s", {"VELMORA_API_URL=https://127.0.0.1:1"});
  ASSERT_EQ(v2->wait(90s), 75) << v2->log().text();
  EXPECT_TRUE(slurp(agent()) == v1_);
  EXPECT_TRUE(slurp(agent() + ".failed") == v2_);
  EXPECT_TRUE(slurp(restic()) == restic_);
  const std::string reason =
      "la versión " + v2Version_ + " no logró conectarse con la api en 3s: se restauró " + std::string(kV1);
  EXPECT_EQ(Json::parse(slurp(record()))["failure"], reason);

  auto v1 = startInstalled();
  auto failed = result("run-back", 90s);
  ASSERT_TRUE(failed) << v1->log().text();
  EXPECT_EQ((*failed)["status"], "failed");
  EXPECT_EQ((*failed)["errors"], Json::array({reason}));
  EXPECT_TRUE(v1->log().waitFor("la actualización del agente no quedó instalada", 5s));
  EXPECT_EQ(stop(*v1), 0) << v1->log().text();
  EXPECT_FALSE(exists(record()));
  EXPECT_FALSE(exists(agent() + ".failed"));  // removed at start
}

// The old agent ended at once right after each step of the swap is on disk;
// started again as the service would, it ends on a version that works.
//
// Not among the steps: agent.exe moved aside, the new one not moved in yet.
// Windows cannot give the name of a running program to another file in one
// step, so between those two moves there is no agent.exe for the service to
// start, and nothing of the agent's runs to put one back.
TEST_F(WindowsUpdateTest, KilledAfterEachStepOfTheSwapEndsOnAWorkingVersion) {
  struct Step {
    int n;  // steps done before the kill
    const char* name;
    bool v2Stays;
  } steps[] = {
      {1, "record saved", false},
      {2, "restic.exe moved aside", false},
      {3, "new restic.exe moved in", false},
      {5, "new agent.exe moved in", true},
  };
  publish(newRestic_);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string runId = "run-kill-" + std::to_string(s.n);
    installV1();
    addUpdateJob(runId);
    auto v1 = startInstalled("60s", {"VELMORA_TEST_KILL_AT=" + std::to_string(s.n)});
    ASSERT_EQ(v1->wait(180s), 137) << v1->log().text();
    ASSERT_TRUE(exists(record()));
    EXPECT_EQ(Json::parse(slurp(record()))["runId"], runId);

    auto next = superviseUntilSettled(runId);
    ASSERT_TRUE(next);
    if (s.v2Stays) {
      ASSERT_TRUE(next->log().waitFor("agente actualizado", 5s)) << next->log().text();
      EXPECT_TRUE(slurp(agent()) == v2_);
      EXPECT_TRUE(slurp(restic()) == newRestic_);
    } else {
      auto failed = result(runId, 30s);
      ASSERT_TRUE(failed) << next->log().text();
      EXPECT_EQ((*failed)["errors"], Json::array({"la actualización a " + v2Version_ +
                                                  " se interrumpió antes de terminar: el agente sigue en " + kV1}));
      EXPECT_TRUE(slurp(agent()) == v1_);
      EXPECT_TRUE(slurp(restic()) == restic_);
      EXPECT_FALSE(exists(restic() + ".prev"));
    }
    EXPECT_FALSE(exists(agent() + ".prev") && !s.v2Stays);
    const size_t beats = api_->requests("POST", "/agent/heartbeat").size();
    ASSERT_TRUE(api_->waitForCount("POST", "/agent/heartbeat", beats + 1, 30s));
    EXPECT_EQ(Json::parse(api_->requests("POST", "/agent/heartbeat").back().body)["version"],
              s.v2Stays ? v2Version_ : std::string(kV1));
    EXPECT_EQ(stop(*next), 0) << next->log().text();
    EXPECT_FALSE(exists(record()));
  }
}

}  // namespace
}  // namespace velmora::itest
