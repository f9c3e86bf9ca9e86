// Self-updates of the real built agent: two builds that differ only in their
// version, a release server over HTTPS and the fake API, in a temporary
// program folder; the test restarts the agent as the service manager would.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/files.h"
#include "tests/lab/fakeapi.h"
#include "tests/lab/release.h"
#include "tests/support/agentprocess.h"
#include "tests/support/tempdir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using lab::Json;

const char kV1[] = "v5.0.0";
const char kV2[] = "v5.1.0";
#if defined(__x86_64__)
const char kArch[] = "amd64";
#else
#error "the release names of this architecture are not known to the test"
#endif

std::string slurp(const std::string& path) {
  auto t = readFile(path);
  return t ? *t : "<none>";
}

bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

std::string resticScript(const std::string& version) {
  return "#!/bin/sh\necho 'restic " + version + " compiled with go1.24.4 on linux/amd64'\n";
}

// Names appearing in the program folder and the state folder (created or
// moved in), read from outside the agent.
class FolderWatch {
 public:
  FolderWatch(const std::string& bin, const std::string& state) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (!fd_) throw std::runtime_error("inotify_init1 failed");
    binWd_ = ::inotify_add_watch(fd_.get(), bin.c_str(), IN_CREATE | IN_MOVED_TO);
    stateWd_ = ::inotify_add_watch(fd_.get(), state.c_str(), IN_CREATE | IN_MOVED_TO);
    if (binWd_ < 0 || stateWd_ < 0) throw std::runtime_error("inotify_add_watch failed");
  }

  // Waits until `name` appears in the state folder (inState) or the program
  // folder; false on time-out.
  bool waitFor(bool inState, const std::string& name, Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    alignas(inotify_event) char buf[16 << 10];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += ssize_t(sizeof(inotify_event) + ev->len);
        if (ev->wd == (inState ? stateWd_ : binWd_) && ev->len > 0 && name == ev->name) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      ::poll(&p, 1, int(left.count()));
    }
  }

 private:
  Fd fd_;
  int binWd_ = -1, stateWd_ = -1;
};

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() : dir_("velmora-update-it"), fake_(dir_.dir("api")) {
    auto certs = lab::makeCerts(dir_.dir("release-certs"), {"localhost"}, {"127.0.0.1"});
    if (!certs) throw std::runtime_error(certs.error().text());
    releaseCA_ = certs->caCert;
    releases_ = dir_.dir("releases");
    release_ = std::make_unique<lab::HttpsServer>(*certs, lab::serveFolder(releases_));
    key_.publicBase64 = RELEASE_KEY;
    key_.privatePem = slurp(RELEASE_KEY_PEM);
    v1_ = slurp(AGENT_V1_BIN);
    v2_ = slurp(AGENT_V2_BIN);
    bin_ = dir_.dir("opt/bin");
    install(agent(), v1_);
    install(restic(), resticScript("0.18.0"));
  }

  // Written aside and renamed into place: rewriting the file in place fails
  // with ETXTBSY while an agent that ran from it has not quite gone.
  static void install(const std::string& path, const std::string& content) {
    const std::string aside = path + ".installing";
    {
      std::ofstream out(aside, std::ios::binary | std::ios::trunc);
      out << content;
      out.close();
      ASSERT_TRUE(out) << "cannot write " << aside;
    }
    ASSERT_EQ(::chmod(aside.c_str(), 0755), 0) << aside;
    ASSERT_EQ(::rename(aside.c_str(), path.c_str()), 0) << path;
  }
  // What the swap leaves at each of its steps.
  static void linkPrev(const std::string& path) {
    ASSERT_EQ(::link(path.c_str(), (path + ".prev").c_str()), 0) << path;
  }
  static void swap(const std::string& path, const std::string& content) {
    ASSERT_EQ(::rename(path.c_str(), (path + ".prev").c_str()), 0) << path;
    install(path, content);
  }
  std::string agent() const { return bin_ + "/agent"; }
  std::string restic() const { return bin_ + "/restic"; }
  std::string record() const { return dir_.path() + "/state/update.json"; }

  // Release v2 with the agent built as v2 and this restic.
  void publish(const std::string& resticContent) {
    ASSERT_FALSE(lab::writeRelease(
        releases_ + "/agent", kV2,
        {{std::string("velmora-agent-linux-") + kArch, v2_}, {std::string("restic-linux-") + kArch, resticContent}},
        key_));
  }

  static Json updateJob(const std::string& runId, const std::string& version) {
    return {{"kind", "update"}, {"runId", runId}, {"jobId", "job-" + runId}, {"version", version}};
  }

  // The installed agent, started as the service would start it.
  std::unique_ptr<testing::AgentProcess> start(const std::string& confirmTimeout = "60s",
                                               const std::string& apiURL = "", std::vector<std::string> env = {}) {
    return std::make_unique<testing::AgentProcess>(
        testing::AgentSetup{.binary = agent(),
                            .apiURL = apiURL.empty() ? fake_.url() : apiURL,
                            .caFiles = {fake_.caFile(), releaseCA_},
                            .dir = dir_.path(),
                            .restic = restic(),
                            .env = std::move(env)},
        std::vector<std::string>{"run", "-heartbeat-interval", "1s", "-poll-interval", "500ms", "-download-url",
                                 release_->url() + "/agent/", "-update-confirm-timeout", confirmTimeout});
  }

  // v1 takes the update job for v2 and ends to be restarted.
  void updateToV2(const std::string& runId = "run-up") {
    fake_.addJob(updateJob(runId, kV2));
    auto v1 = start();
    ASSERT_EQ(v1->wait(120s), 75) << v1->log().text();
    ASSERT_EQ(slurp(agent()), v2_);
  }

  // Registered once, as the agent that takes the update job was.
  void registerAgent() {
    auto first = start();
    ASSERT_TRUE(first->log().waitFor("agente iniciado", 30s)) << first->log().text();
    EXPECT_EQ(first->stop(20s), 0);
  }

  // v1 and its restic installed afresh, with nothing an earlier update left.
  void installV1() {
    install(agent(), v1_);
    install(restic(), resticScript("0.18.0"));
    for (const char* leftover : {".prev", ".failed"}) {
      ::unlink((agent() + leftover).c_str());
      ::unlink((restic() + leftover).c_str());
    }
  }

  // What a finished swap to v2 leaves, with a record of `attempts` starts.
  void leaveSwapped(const std::string& runId, int attempts) {
    install(agent() + ".prev", v1_);
    install(agent(), v2_);
    install(restic() + ".prev", resticScript("0.18.0"));
    install(restic(), resticScript("0.18.1"));
    for (const auto& p : {agent(), restic()}) ::unlink((p + ".failed").c_str());
    writeRecord(runId, attempts);
  }
  // The record of an update of both executables from v1 to v2.
  void writeRecord(const std::string& runId, int attempts) {
    Json rec = {{"runId", runId},
                {"jobId", "job"},
                {"from", kV1},
                {"to", kV2},
                {"binaries", Json::array({restic(), agent()})},
                {"startedAt", "2026-01-01T00:00:00Z"},
                {"attempts", attempts}};
    ASSERT_FALSE(writeFileAtomic(dir_.path() + "/state", "update.json", rec.dump(2)));
  }
  // Whether a whole executable is at each path: one of its two versions.
  bool wholeAtEachPath() const {
    const std::string a = slurp(agent()), r = slurp(restic());
    return (a == v1_ || a == v2_) && (r == resticScript("0.18.0") || r == resticScript("0.18.1")) &&
           ::access(agent().c_str(), X_OK) == 0;
  }
  // Whether the agent and restic are of one release.
  bool oneVersion() const {
    const std::string a = slurp(agent()), r = slurp(restic());
    return (a == v1_ && r == resticScript("0.18.0")) || (a == v2_ && r == resticScript("0.18.1"));
  }
  // The faults of the shim, for the agent's environment.
  std::vector<std::string> faults(std::vector<std::string> settings) const {
    settings.insert(settings.begin(), "LD_PRELOAD=" FAULT_SHIM);
    return settings;
  }

  // Starts the installed agent again after every exit, as the service manager
  // would, until one start settles the run's update: v2 confirms it or v1
  // reports it failed. Null when no start did within `maxStarts`.
  std::unique_ptr<testing::AgentProcess> superviseUntilSettled(const std::string& runId, int maxStarts, int& starts) {
    for (starts = 1; starts <= maxStarts; ++starts) {
      auto agent = start();
      for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        if (!agent->log().logged("agente actualizado").empty() ||
            !fake_.requests("POST", "/agent/runs/" + runId + "/result").empty())
          return agent;
        if (agent->wait(100ms)) break;
      }
      if (!agent->wait(0ms)) {
        ADD_FAILURE() << "start " << starts << " neither settled the update nor ended:\n" << agent->log().text();
        return nullptr;
      }
    }
    return nullptr;
  }

  // Starts the installed agent again after every exit, as the service manager
  // would, until one stays up with the update settled (confirmed, reported
  // failed, or no record left) and has sent a heartbeat. Null when none did.
  std::unique_ptr<testing::AgentProcess> superviseUntilRunning(const std::string& runId) {
    for (int starts = 1; starts <= 5; ++starts) {
      const size_t beats = fake_.requests("POST", "/agent/heartbeat").size();
      auto agent = start();
      for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        bool settled = !agent->log().logged("agente actualizado").empty() ||
                       !fake_.requests("POST", "/agent/runs/" + runId + "/result").empty() || !exists(record());
        if (settled && fake_.requests("POST", "/agent/heartbeat").size() > beats) return agent;
        if (agent->wait(100ms)) break;
      }
      if (!agent->wait(0ms)) {
        ADD_FAILURE() << "start " << starts << " neither settled the update nor ended:\n" << agent->log().text();
        return nullptr;
      }
    }
    return nullptr;
  }

  // The failure the agent reported for a run, once it has.
  std::optional<Json> reportedResult(const std::string& runId) {
    if (!fake_.waitForCount("POST", "/agent/runs/" + runId + "/result", 1, 30s)) return std::nullopt;
    return Json::parse(fake_.requests("POST", "/agent/runs/" + runId + "/result").front().body);
  }

  testing::TempDir dir_;
  lab::FakeAPI fake_;
  std::string releaseCA_, releases_, bin_, v1_, v2_;
  std::unique_ptr<lab::HttpsServer> release_;
  lab::SigningKey key_;
};

TEST_F(UpdateTest, UpdatesConfirmsOnFirstHeartbeatAndReportsTheNewVersion) {
  publish(resticScript("0.18.1"));
  fake_.addJob(updateJob("run-up", kV2));
  auto v1 = start();
  auto started = v1->log().waitFor("agente iniciado", 30s);
  ASSERT_TRUE(started) << v1->log().text();
  EXPECT_EQ((*started)["remoteUpdate"], true);
  ASSERT_EQ(v1->wait(120s), 75) << v1->log().text();

  EXPECT_EQ(slurp(agent()), v2_);
  EXPECT_EQ(slurp(agent() + ".prev"), v1_);
  EXPECT_EQ(slurp(restic()), resticScript("0.18.1"));
  EXPECT_EQ(slurp(restic() + ".prev"), resticScript("0.18.0"));
  EXPECT_FALSE(exists(bin_ + "/.update"));
  Json rec = Json::parse(slurp(record()));
  EXPECT_EQ(rec["runId"], "run-up");
  EXPECT_EQ(rec["from"], kV1);
  EXPECT_EQ(rec["to"], kV2);
  EXPECT_EQ(rec["binaries"], Json::array({restic(), agent()}));
  EXPECT_EQ(rec["attempts"], 0);
  std::string events;
  for (const auto& e : fake_.requests("POST", "/agent/runs/run-up/events")) events += e.body;
  EXPECT_NE(events.find("download"), std::string::npos) << events;
  EXPECT_NE(events.find("install"), std::string::npos) << events;
  auto caps = Json::parse(fake_.requests("POST", "/agent/heartbeat").back().body)["capabilities"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "self-update"), caps.end()) << caps;

  size_t beatsBefore = fake_.requests("POST", "/agent/heartbeat").size();
  auto v2 = start();
  ASSERT_TRUE(v2->log().waitFor("agente actualizado", 30s)) << v2->log().text();
  EXPECT_FALSE(exists(record()));
  ASSERT_TRUE(fake_.waitForCount("POST", "/agent/heartbeat", beatsBefore + 3, 20s));
  EXPECT_EQ(v2->log().logged("agente actualizado").size(), 1u);
  EXPECT_EQ(Json::parse(fake_.requests("POST", "/agent/heartbeat").back().body)["version"], kV2);
  EXPECT_EQ(v2->stop(20s), 0);
  // A successful update is shown by the version, never by a result.
  EXPECT_TRUE(fake_.requests("POST", "/agent/runs/run-up/result").empty());
}

TEST_F(UpdateTest, IdenticalResticIsLeftAlone) {
  publish(resticScript("0.18.0"));
  updateToV2();
  EXPECT_EQ(slurp(restic()), resticScript("0.18.0"));
  EXPECT_FALSE(exists(restic() + ".prev"));
  EXPECT_EQ(Json::parse(slurp(record()))["binaries"], Json::array({agent()}));
}

TEST_F(UpdateTest, SameOrOlderTargetInstallsNothing) {
  publish(resticScript("0.18.1"));
  fake_.addJob(updateJob("run-same", kV1));
  fake_.addJob(updateJob("run-old", "v4.9.0"));
  auto v1 = start();
  auto same = reportedResult("run-same");
  auto old = reportedResult("run-old");
  ASSERT_TRUE(same && old) << v1->log().text();
  EXPECT_EQ((*same)["errors"], Json::array({"el agente ya estaba en esa versión"}));
  EXPECT_EQ((*old)["status"], "failed");
  EXPECT_EQ((*old)["errors"], Json::array({"no se instala una versión anterior (v4.9.0) a la actual (v5.0.0)"}));
  EXPECT_EQ(v1->stop(20s), 0);
  EXPECT_EQ(slurp(agent()), v1_);
  EXPECT_FALSE(exists(record()));
}

TEST_F(UpdateTest, NewVersionThatCannotReachTheApiIsRolledBack) {
  publish(resticScript("0.18.1"));
  updateToV2();
  auto v2 = start("3s", "https://127.0.0.1:1");
  ASSERT_EQ(v2->wait(60s), 75) << v2->log().text();
  EXPECT_EQ(slurp(agent()), v1_);
  EXPECT_EQ(slurp(restic()), resticScript("0.18.0"));
  EXPECT_EQ(slurp(agent() + ".failed"), v2_);
  const std::string reason = "la versión v5.1.0 no logró conectarse con la api en 3s: se restauró v5.0.0";
  EXPECT_EQ(Json::parse(slurp(record()))["failure"], reason);

  auto v1 = start();
  auto result = reportedResult("run-up");
  ASSERT_TRUE(result) << v1->log().text();
  EXPECT_EQ((*result)["status"], "failed");
  EXPECT_EQ((*result)["errors"], Json::array({reason}));
  EXPECT_TRUE(v1->log().waitFor("la actualización del agente no quedó instalada", 5s));
  EXPECT_EQ(v1->stop(20s), 0);
  EXPECT_FALSE(exists(record()));
  EXPECT_FALSE(exists(agent() + ".failed"));  // cleaned up at start
}

TEST_F(UpdateTest, NewVersionThatKeepsCrashingIsRolledBackOnItsFourthStart) {
  publish(resticScript("0.18.1"));
  updateToV2();
  for (int crash = 1; crash <= 3; ++crash) {
    SCOPED_TRACE(crash);
    auto v2 = start("60s", "https://127.0.0.1:1");
    ASSERT_TRUE(v2->log().waitFor("agente iniciado", 30s)) << v2->log().text();
    v2->signal(SIGKILL);
    EXPECT_EQ(v2->wait(10s), 128 + SIGKILL);
  }
  auto fourth = start("60s", "https://127.0.0.1:1");
  ASSERT_EQ(fourth->wait(30s), 75) << fourth->log().text();
  EXPECT_EQ(fourth->log().logged("agente iniciado").size(), 0u);
  EXPECT_EQ(slurp(agent()), v1_);
  const std::string reason = "la versión v5.1.0 arrancó 3 veces sin llegar a conectarse con la api: se restauró v5.0.0";
  auto v1 = start();
  auto result = reportedResult("run-up");
  ASSERT_TRUE(result) << v1->log().text();
  EXPECT_EQ((*result)["errors"], Json::array({reason}));
  EXPECT_EQ(v1->stop(20s), 0);
}

// Every step of the swap is on disk before the next, so a SIGKILL during it
// leaves one of these folders; the next start must bring back a version that
// works (and tell the API about an interrupted update). Built by hand, each
// state is exact, where a real kill may land a step late.
TEST_F(UpdateTest, CrashDuringTheSwapLeavesAWorkingAgent) {
  struct Case {
    std::string name;
    std::function<void()> leave;
    bool v2Stays;
  } cases[] = {
      {"record saved, nothing swapped", [] {}, false},
      {"restic linked to .prev", [this] { linkPrev(restic()); }, false},
      {"restic swapped, agent linked",
       [this] {
         swap(restic(), resticScript("0.18.1"));
         linkPrev(agent());
       },
       false},
      {"both swapped",
       [this] {
         swap(restic(), resticScript("0.18.1"));
         swap(agent(), v2_);
       },
       true},
  };
  registerAgent();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string runId = "run-crash-" + std::to_string(++n);
    installV1();
    writeRecord(runId, 0);
    c.leave();

    auto next = start();
    if (c.v2Stays) {
      ASSERT_TRUE(next->log().waitFor("agente actualizado", 30s)) << next->log().text();
      EXPECT_EQ(slurp(agent()), v2_);
    } else {
      auto result = reportedResult(runId);
      ASSERT_TRUE(result) << next->log().text();
      EXPECT_EQ((*result)["errors"],
                Json::array({"la actualización a v5.1.0 se interrumpió antes de terminar: el agente sigue en v5.0.0"}));
      EXPECT_EQ(slurp(agent()), v1_);
      EXPECT_EQ(slurp(restic()), resticScript("0.18.0"));
      EXPECT_FALSE(exists(agent() + ".prev"));
    }
    ASSERT_TRUE(
        fake_.waitForCount("POST", "/agent/heartbeat", fake_.requests("POST", "/agent/heartbeat").size() + 1, 20s));
    EXPECT_EQ(next->stop(20s), 0);
    EXPECT_FALSE(exists(record()));
  }
}

// The real v1 agent, killed at each step of the swap that follows the record;
// restarted as the service manager would, it must end on a version that works.
TEST_F(UpdateTest, KilledDuringTheSwapEndsOnAWorkingVersion) {
  struct Point {
    std::string name;
    bool inState;                  // the name appears in the state folder, else in the program folder
    std::string file;              // the name whose appearance is the step
    std::function<bool()> passed;  // the step, as the folders show it
  } points[] = {
      {"record saved", true, "update.json", [] { return true; }},
      {"restic linked to .prev", false, "restic.prev", [this] { return exists(restic() + ".prev"); }},
      {"restic swapped", false, "restic", [this] { return slurp(restic()) == resticScript("0.18.1"); }},
      {"agent linked to .prev", false, "agent.prev", [this] { return exists(agent() + ".prev"); }},
      {"agent swapped", false, "agent", [this] { return slurp(agent()) == v2_; }},
  };
  publish(resticScript("0.18.1"));
  registerAgent();
  int n = 0;
  for (const auto& p : points) {
    SCOPED_TRACE(p.name);
    std::string runId = "run-kill-" + std::to_string(++n);
    installV1();
    FolderWatch watch(bin_, dir_.path() + "/state");
    fake_.addJob(updateJob(runId, kV2));
    auto v1 = start();
    ASSERT_TRUE(watch.waitFor(p.inState, p.file, 120s)) << v1->log().text();
    // The kill lands a little after the step: the agent may have gone on by a
    // step or two (or ended after the last), which the folders show below.
    v1->signal(SIGKILL);
    auto code = v1->wait(10s);
    ASSERT_TRUE(code == 128 + SIGKILL || code == 75) << code.value_or(-1) << v1->log().text();

    // What the kill left: the step reached, the record, and at each path one
    // of the two whole versions.
    ASSERT_TRUE(exists(record())) << v1->log().text();
    EXPECT_EQ(Json::parse(slurp(record()))["runId"], runId);
    ASSERT_TRUE(p.passed()) << "the step was not reached when the agent was killed";
    const std::string agentAtKill = slurp(agent()), resticAtKill = slurp(restic());
    ASSERT_TRUE(agentAtKill == v1_ || agentAtKill == v2_);
    ASSERT_TRUE(resticAtKill == resticScript("0.18.0") || resticAtKill == resticScript("0.18.1")) << resticAtKill;
    const bool v2Stays = agentAtKill == v2_;

    int starts = 0;
    auto next = superviseUntilSettled(runId, 4, starts);
    ASSERT_TRUE(next);
    SCOPED_TRACE("starts after the kill: " + std::to_string(starts));
    if (v2Stays) {
      ASSERT_TRUE(next->log().waitFor("agente actualizado", 5s)) << next->log().text();
      EXPECT_EQ(slurp(agent()), v2_);
      EXPECT_EQ(slurp(restic()), resticScript("0.18.1"));
      EXPECT_TRUE(fake_.requests("POST", "/agent/runs/" + runId + "/result").empty());
    } else {
      auto result = reportedResult(runId);
      ASSERT_TRUE(result) << next->log().text();
      EXPECT_EQ((*result)["status"], "failed");
      EXPECT_EQ((*result)["errors"],
                Json::array({"la actualización a v5.1.0 se interrumpió antes de terminar: el agente sigue en v5.0.0"}));
      EXPECT_EQ(slurp(agent()), v1_);
      EXPECT_EQ(slurp(restic()), resticScript("0.18.0"));
      EXPECT_FALSE(exists(agent() + ".prev"));
      EXPECT_FALSE(exists(restic() + ".prev"));
    }
    ASSERT_TRUE(
        fake_.waitForCount("POST", "/agent/heartbeat", fake_.requests("POST", "/agent/heartbeat").size() + 1, 20s));
    EXPECT_EQ(Json::parse(fake_.requests("POST", "/agent/heartbeat").back().body)["version"], v2Stays ? kV2 : kV1);
    EXPECT_EQ(next->stop(20s), 0) << next->log().text();
    EXPECT_FALSE(exists(record()));
  }
}

// The real agent killed (by the fault shim) right after each change of a
// file on every way back: a rollback at the confirmation's time-out or at the
// fourth start, and the restore after a swap that failed. At every kill a
// whole executable is at each path; restarted as the service manager would,
// the agent ends on one release, agent and restic alike, with the update
// settled. Each way is run until a start leaves no change to kill after.
TEST_F(UpdateTest, KilledAtEachStepOfAWayBackEndsOnAWorkingVersion) {
  struct Way {
    std::string name;
    int attempts;  // of the record a finished swap left; -1: v1 takes the update job
  } ways[] = {{"confirmation time-out", 0}, {"fourth start", 3}, {"failed swap", -1}};
  publish(resticScript("0.18.1"));
  registerAgent();
  int n = 0;
  for (const auto& w : ways) {
    for (int kill = 1;; ++kill) {
      SCOPED_TRACE(w.name + ", killed after change " + std::to_string(kill));
      const std::string runId = "run-back-" + std::to_string(++n);
      auto env = faults({"VELMORA_FAULT_DIR=" + dir_.path(), "VELMORA_FAULT_KILL_AT=" + std::to_string(kill)});
      std::unique_ptr<testing::AgentProcess> killed;
      if (w.attempts < 0) {
        installV1();
        env.push_back("VELMORA_FAULT_FAIL_RENAME=" + agent());
        fake_.addJob(updateJob(runId, kV2));
        killed = start("60s", "", env);
      } else {
        leaveSwapped(runId, w.attempts);
        killed = start("1s", "https://127.0.0.1:1", env);
      }
      // It is killed, or the way back runs whole: 75, or the failed job reported.
      std::optional<int> code;
      for (auto deadline = std::chrono::steady_clock::now() + 60s;
           !code && std::chrono::steady_clock::now() < deadline;) {
        code = killed->wait(100ms);
        if (!code && !fake_.requests("POST", "/agent/runs/" + runId + "/result").empty()) code = killed->stop(20s);
      }
      ASSERT_TRUE(code) << killed->log().text();
      ASSERT_TRUE(wholeAtEachPath()) << "agent: " << slurp(agent()).size() << " bytes, restic: " << slurp(restic());
      if (*code != 128 + SIGKILL) {
        EXPECT_GT(kill, 3) << "too few changes on this way back";
        EXPECT_TRUE(oneVersion());
        EXPECT_EQ(slurp(agent()), v1_);
        break;
      }
      auto next = superviseUntilRunning(runId);
      ASSERT_TRUE(next);
      EXPECT_TRUE(oneVersion()) << "agent v2: " << (slurp(agent()) == v2_) << ", restic: " << slurp(restic());
      EXPECT_EQ(next->stop(20s), 0) << next->log().text();
      EXPECT_FALSE(exists(record()));
    }
  }
}

// A new version stuck where cancelling cannot reach it, before its loops (an
// account lookup that never answers) or in them (a connection to the API that
// never returns), is still rolled back when its time to confirm runs out, and
// its process ends with 75 shortly after.
TEST_F(UpdateTest, NewVersionThatHangsIsRolledBackAndEnds) {
  const char* hangs[] = {"getpwuid_r", "connect"};
  registerAgent();
  for (const char* hang : hangs) {
    SCOPED_TRACE(hang);
    const std::string runId = std::string("run-hang-") + hang;
    leaveSwapped(runId, 0);
    auto begin = std::chrono::steady_clock::now();
    auto v2 = start("2s", "", faults({std::string("VELMORA_FAULT_HANG=") + hang}));
    ASSERT_EQ(v2->wait(60s), 75) << v2->log().text();
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, 2s + 15s + 5s) << "after " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                                   << " s";
    EXPECT_TRUE(v2->log().logged("agente iniciado").empty() == (std::string(hang) == "getpwuid_r"));
    EXPECT_EQ(v2->log()
                  .logged("el agente no terminó a tiempo después de deshacer la actualización: se corta el proceso")
                  .size(),
              1u)
        << v2->log().text();
    EXPECT_EQ(slurp(agent()), v1_);
    EXPECT_EQ(slurp(restic()), resticScript("0.18.0"));

    auto v1 = start();
    auto result = reportedResult(runId);
    ASSERT_TRUE(result) << v1->log().text();
    EXPECT_EQ((*result)["errors"],
              Json::array({"la versión v5.1.0 no logró conectarse con la api en 2s: se restauró v5.0.0"}));
    EXPECT_EQ(v1->stop(20s), 0);
  }
}

}  // namespace
}  // namespace velmora
