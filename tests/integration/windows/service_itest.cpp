// agent.exe as a Windows service under Wine's service control manager,
// driven with its sc: the start with its log file, a stop during a backup,
// a token the API refuses and a state folder where no log can be made; and
// the installation scripts of the release folder.
//
// Each test registers a service of its own name: a service of its own
// process is started under whatever name it was given (Windows and Wine
// both ignore the name in the dispatcher's table), so tests that run side by
// side in the prefix never meet.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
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

// The release folder as an administrator gets it (packaging/windows/assemble),
// installed with install.cmd and removed with uninstall.cmd under Wine's cmd.
class WindowsInstallTest : public WindowsServiceTest {
 protected:
  void SetUp() override {
    WindowsServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    REQUIRE_LAB(resticExe().empty() ? "no restic.exe in the lab (scripts/install-deps --windows)" : "");
    lock_ = std::make_unique<ServiceNameLock>();
    name_ = "velmora-agent";
    // What an interrupted run may have left.
    if (sc({"query", name_}).code == 0) {
      sc({"stop", name_});
      sc({"delete", name_});
    }
    Command a;
    a.program = PACKAGING_WINDOWS "/assemble";
    a.args = {"--agent", WINDOWS_AGENT, "--restic",   resticExe(), "--version",
              "v1.1.0",  "--arch",      "386-legacy", "--out",     folder_->unixFile("entrega")};
    auto out = runOutput(Context::background(), std::move(a));
    ASSERT_TRUE(out) << out.error().text();
    release_ = folder_->windowsFile("entrega\\velmora-agent-v1.1.0-windows-386-legacy");
  }

  // cmd /c <release>\script args, as an administrator runs it.
  testing::WindowsRun script(const std::string& name, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
    std::vector<std::string> all = {"/c", release_ + "\\" + name};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> vars = {"VELMORA_PROGRAM_DIR=" + folder_->windowsFile("Programa"),
                                     "VELMORA_STATE_DIR=" + stateDir()};
    vars.insert(vars.end(), env.begin(), env.end());
    return wine_.run("cmd", all, vars, std::chrono::minutes(5));
  }
  std::vector<std::string> installEnv(const std::string& token = kRegistration) const {
    return {"VELMORA_API_URL=" + api_->url(), "VELMORA_REGISTRATION_TOKEN=" + token};
  }

  std::unique_ptr<ServiceNameLock> lock_;
  std::string release_;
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

TEST_F(WindowsInstallTest, InstallsAServiceThatRunsAndRemovesIt) {
  auto installed = script("install.cmd", {}, installEnv());
  created_ = true;
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  EXPECT_EQ(query().state, "RUNNING");
  for (const char* f : {"agent.exe", "restic.exe", "libmariadb.dll", "libpq.dll", "tools"})
    EXPECT_TRUE(std::filesystem::exists(folder_->unixFile(std::string("Programa/") + f))) << f;
  EXPECT_EQ(api_->requests("POST", "/agent/register").size(), 1u);
  ASSERT_TRUE(api_->waitForCount("POST", "/agent/heartbeat", 1, 60s)) << logText();
  EXPECT_EQ(Json::parse(api_->requests("POST", "/agent/heartbeat").back().body)["runMode"], "service");
  auto up = waitForLog("agente iniciado", 30s);
  ASSERT_TRUE(up) << logText();
  EXPECT_EQ((*up)["mode"], "service");
  EXPECT_EQ((*up)["toolsDir"], folder_->windowsFile("Programa\\tools"));
  // The service's command line, which anyone may read, holds the API and
  // the folders, never the registration token: it was redeemed at install.
  auto line =
      wine_.run("reg", {"query", "HKLM\\System\\CurrentControlSet\\Services\\velmora-agent", "/v", "ImagePath"});
  ASSERT_EQ(line.code, 0) << line.out;
  EXPECT_THAT(line.out, HasSubstr("\\Programa\\agent.exe\" run -api-url \"" + api_->url() + "\""));
  EXPECT_THAT(line.out, HasSubstr("-restic \"" + folder_->windowsFile("Programa\\restic.exe") + "\""));
  EXPECT_EQ(line.out.find(kRegistration), std::string::npos) << line.out;
  EXPECT_EQ(installed.out.find(kRegistration), std::string::npos) << installed.out;

  auto removed = script("uninstall.cmd", {}, {});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  created_ = false;
  EXPECT_NE(sc({"query", name_}).code, 0) << "the service is still there";
  EXPECT_FALSE(std::filesystem::exists(folder_->unixFile("Programa")));
  EXPECT_TRUE(std::filesystem::exists(folder_->unixFile("estado/agent.json")));
  EXPECT_FALSE(testing::logged(logFile(), "agente detenido").empty()) << logText();

  auto purged = script("uninstall.cmd", {"/purge"}, {});
  EXPECT_EQ(purged.code, 0) << purged.out;
  EXPECT_FALSE(std::filesystem::exists(folder_->unixFile("estado")));
}

TEST_F(WindowsInstallTest, AnInstallationThatCannotRegisterMakesNoService) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int code;
    const char* says;
  } cases[] = {
      {"token refused", installEnv("vle_usado"), 78, "la api no acepto el token de registro"},
      {"no https",
       {"VELMORA_API_URL=http://127.0.0.1:1", "VELMORA_REGISTRATION_TOKEN=vle_x"},
       2,
       "la URL de la api debe empezar con https://"},
      {"a command inside the URL",
       {"VELMORA_API_URL=https://x.example/&echo INYECTADO", "VELMORA_REGISTRATION_TOKEN=vle_x"},
       2,
       "la URL de la api debe empezar con https://"},
      {"a quote, then a command",
       {"VELMORA_API_URL=https://x.example/\"&echo INYECTADO", "VELMORA_REGISTRATION_TOKEN=vle_x"},
       2,
       "la URL de la api debe empezar con https://"},
      {"a flag of its own for the service",
       {"VELMORA_API_URL=https://x.example/ -state-dir C:\\otro", "VELMORA_REGISTRATION_TOKEN=vle_x"},
       2,
       "la URL de la api debe empezar con https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = script("install.cmd", {}, c.env);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.says));
    EXPECT_EQ(r.out.find("INYECTADO"), std::string::npos) << r.out;
    EXPECT_NE(sc({"query", name_}).code, 0) << "a service was made";
  }
}

}  // namespace
}  // namespace velmora::itest
