// agent.exe as a Windows service under Wine's service control manager,
// driven with its sc: the start with its log file, a stop during a backup,
// a token the API refuses and a state folder where no log can be made.
//
// Each test registers a service of its own name: a service of its own
// process is started under whatever name it was given (Windows and Wine
// both ignore the name in the dispatcher's table), so tests that run side by
// side in the prefix never meet.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "tests/integration/windows/fixture.h"
#include "tests/support/loglines.h"
#include "tests/support/requirelab.h"

namespace velmora::itest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Storage that takes connections and never answers: restic, once started,
// waits on it until it is stopped.
class SilentStorage {
 public:
  SilentStorage() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent storage: no listener");
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentStorage() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepter_.join();
    for (int c : held_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t connections() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> held_;
};

struct ServiceStatus {
  std::string state;  // as sc names it: RUNNING, STOPPED, STOP_PENDING...
  int win32 = -1, specific = -1;
};

class WindowsServiceTest : public WindowsAgentTest {
 protected:
  void SetUp() override {
    WindowsAgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Wine ends its service manager, and the services with it, when the
    // prefix's last ordinary program ends: one is kept for the test.
    Command keep = wine_.command("cmd", {"/c", "ping -n 100000 127.0.0.1 >nul"});
    keep.env = {"PATH=/usr/bin:/bin", testing::kWineLocale};
    keep.grace = 2s;
    auto p = Process::start(Context::background(), std::move(keep));
    ASSERT_TRUE(p) << p.error().text();
    keeper_ = std::move(*p);
    name_ = "velmora-agent-it-" + std::filesystem::path(folder_->unix()).filename().string();
  }

  void TearDown() override {
    if (created_) {
      if (sc({"stop", name_}).code == 0) waitFor("STOPPED", 60s);
      EXPECT_EQ(sc({"delete", name_}).code, 0);
    }
    if (keeper_) keeper_->kill();
    keeper_.reset();
    WindowsAgentTest::TearDown();
  }

  testing::WindowsRun sc(const std::vector<std::string>& args) const { return wine_.run("sc", args); }

  // The service runs `agent.exe run` with the fixture's settings as flags:
  // a service gets the service manager's environment, not the test's.
  void create(const std::vector<std::string>& flags = {}) {
    std::string line = wine_.windowsPath(WINDOWS_AGENT) + " run -api-url " + api_->url() + " -state-dir " + stateDir() +
                       " -tools-dir " + folder_->windowsFile("herramientas") +
                       " -heartbeat-interval 1s -poll-interval 500ms";
    if (!resticExe().empty()) line += " -restic " + wine_.windowsPath(resticExe());
    for (const auto& f : flags) line += " " + f;
    auto made = sc({"create", name_, "binPath=", line});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    created_ = true;
  }

  ServiceStatus query() const {
    auto q = sc({"query", name_});
    ServiceStatus s;
    std::smatch m;
    if (std::regex_search(q.out, m, std::regex(R"(STATE\s*:\s*\d+\s+(\w+))"))) s.state = m[1];
    if (std::regex_search(q.out, m, std::regex(R"(WIN32_EXIT_CODE\s*:\s*(\d+))"))) s.win32 = std::stoi(m[1]);
    if (std::regex_search(q.out, m, std::regex(R"(SERVICE_EXIT_CODE\s*:\s*(\d+))"))) s.specific = std::stoi(m[1]);
    return s;
  }

  // The status once it is `state`; the last one seen on time-out. Every
  // state seen on the way is added to `seen`.
  ServiceStatus waitFor(const std::string& state, Duration timeout, std::vector<std::string>* seen = nullptr) {
    const auto end = Clock::now() + timeout;
    ServiceStatus s;
    for (;;) {
      s = query();
      if (seen && (seen->empty() || seen->back() != s.state)) seen->push_back(s.state);
      if (s.state == state || Clock::now() >= end) return s;
      std::this_thread::sleep_for(200ms);
    }
  }

  std::string logText() const { return readFile(folder_->unixFile("estado/logs/agent.log")).value_or(""); }
  std::vector<Json> logFile() const { return testing::logLinesOfText(logText()); }
  // The log file's first line with this message, waiting for it.
  std::optional<Json> waitForLog(const std::string& msg, Duration timeout) const {
    const auto end = Clock::now() + timeout;
    for (;;) {
      auto found = testing::logged(logFile(), msg);
      if (!found.empty()) return found[0];
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(200ms);
    }
  }

  std::string name_;
  bool created_ = false;
  std::unique_ptr<Process> keeper_;
};

TEST_F(WindowsServiceTest, RunsUnderTheServiceManagerLogsToItsFileAndAStopDuringABackupReportsIt) {
  REQUIRE_LAB(resticExe().empty() ? "no restic.exe in the lab (scripts/install-deps --windows)" : "");
  auto registered = run({"register"});
  ASSERT_EQ(registered.code, 0) << registered.out;
  SilentStorage storage;
  api_->handle("POST", "/agent/credentials", [&](const lab::ServerRequest&) {
    Json creds = api_->options().credentials;
    creds["endpoint"] = storage.url();
    return lab::Reply::json(200, creds.dump());
  });
  std::filesystem::create_directories(folder_->unixFile("datos"));
  ASSERT_FALSE(writeFileAtomic(folder_->unixFile("datos"), "factura.txt", "importe 100"));

  create();
  auto started = sc({"start", name_});
  EXPECT_EQ(started.code, 0) << started.out << started.err;
  EXPECT_EQ(waitFor("RUNNING", 30s).state, "RUNNING");
  auto up = waitForLog("agente iniciado", 60s);
  ASSERT_TRUE(up) << logText();
  EXPECT_EQ((*up)["mode"], "service");
  ASSERT_TRUE(api_->waitForCount("POST", "/agent/heartbeat", 1, 30s));
  EXPECT_EQ(Json::parse(api_->requests("POST", "/agent/heartbeat").back().body)["runMode"], "service");

  api_->addJob(
      {{"kind", "backup"},
       {"runId", "r-backup"},
       {"jobId", "j1"},
       {"policyId", "pol-1"},
       {"policy", {{"type", "incremental"}, {"paths", {folder_->windowsFile("datos")}}, {"recursive", true}}}});
  // restic is running once it waits on the storage.
  const auto until = Clock::now() + 60s;
  while (storage.connections() == 0 && Clock::now() < until) std::this_thread::sleep_for(200ms);
  ASSERT_GT(storage.connections(), 0u) << logText();

  // The API takes the result only at the second attempt, 2 s later: the
  // stop waits for it.
  api_->script("POST", "/agent/runs/r-backup/result", lab::Reply{.status = 503, .body = "{}", .delay = 2s});
  EXPECT_EQ(sc({"stop", name_}).code, 0);
  std::vector<std::string> seen;
  ServiceStatus end = waitFor("STOPPED", 120s, &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"STOP_PENDING", "STOPPED"}));
  EXPECT_EQ(end.win32, 0);
  EXPECT_EQ(end.specific, 0);
  auto reported = result("r-backup", 5s);
  ASSERT_TRUE(reported) << logText();
  EXPECT_EQ(api_->requests("POST", "/agent/runs/r-backup/result").size(), 2u);
  EXPECT_NE((*reported)["status"], "succeeded");
  auto lines = logFile();
  EXPECT_EQ(testing::logged(lines, "agente detenido").size(), 1u);
  EXPECT_TRUE(testing::logged(lines, "el agente terminó con error").empty());
}

TEST_F(WindowsServiceTest, ATokenTheApiRefusesStopsTheServiceWithItsOwnCode78) {
  create({"-registration-token", "vle_usado"});
  EXPECT_EQ(sc({"start", name_}).code, 0);
  ServiceStatus end = waitFor("STOPPED", 60s);
  EXPECT_EQ(end.state, "STOPPED");
  EXPECT_EQ(end.win32, 1066);  // ERROR_SERVICE_SPECIFIC_ERROR
  EXPECT_EQ(end.specific, 78);
  auto lines = logFile();
  auto failed = testing::logged(lines, "el agente terminó con error");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0]["error"].get<std::string>(),
              HasSubstr("el token de registro no sirve (ya se usó, venció o se generó otro)"));
  EXPECT_TRUE(testing::logged(lines, "agente iniciado").empty());
}

// The state folder lies below a file: no log file can be made, and the agent
// ends (with 1) before it reports anything, so the service never runs.
// Wine's service manager does not keep a process's exit code: that it is 1
// is shown by the unit tests of service mode.
TEST_F(WindowsServiceTest, WithoutRoomForItsLogTheServiceEndsBeforeAnyReport) {
  ASSERT_FALSE(writeFileAtomic(folder_->unix(), "estado", "no es una carpeta"));
  create({"-state-dir", folder_->windowsFile("estado\\interior")});
  auto started = sc({"start", name_});
  EXPECT_NE(started.code, 0);
  std::vector<std::string> seen;
  ServiceStatus end = waitFor("STOPPED", 60s, &seen);
  EXPECT_EQ(seen, std::vector<std::string>{"STOPPED"});
  EXPECT_EQ(end.win32, 1077);  // ERROR_SERVICE_NEVER_STARTED
  EXPECT_EQ(readFile(folder_->unixFile("estado")).value_or(""), "no es una carpeta");
  EXPECT_TRUE(api_->requests().empty());
}

// Any other error of the run (here: nothing registered) ends the process at
// once without a stop report, so that the manager's recovery starts it again.
// Wine's manager does not see a service's process end (Windows records 1067,
// "the process terminated unexpectedly", and applies the recovery settings):
// there the service stays RUNNING, with no process left to stop.
TEST_F(WindowsServiceTest, AnyOtherErrorOfTheRunEndsTheProcessWithoutAStopReport) {
  create();
  EXPECT_EQ(sc({"start", name_}).code, 0);
  auto failed = waitForLog("el agente terminó con error", 60s);
  ASSERT_TRUE(failed) << logText();
  EXPECT_THAT((*failed)["error"].get<std::string>(), HasSubstr("el agente no está registrado"));
  std::this_thread::sleep_for(2s);
  ServiceStatus s = query();
  EXPECT_NE(s.state, "STOPPED");
  EXPECT_NE(sc({"stop", name_}).code, 0) << "a process answered the stop";
  EXPECT_EQ(logFile().size(), 1u) << logText();
}

}  // namespace
}  // namespace velmora::itest
