// Removal of the Windows agent under Wine, in a prefix of its own: the
// service "velmora-agent" (made with Wine's sc) and the folders of an
// installation where the prefix has its Program Files and ProgramData (Wine
// takes neither, nor TEMP, from Linux), which the other tests' agents must
// not see. The helper's log in the prefix's temporary folder is shared by the
// tests: each reads what was added.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "tests/integration/windows/fixture.h"

namespace velmora::itest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WindowsRemovalTest : public WindowsAgentTest {
 protected:
  WindowsRemovalTest() : WindowsAgentTest(WindowsArch{"x86_64", WINDOWS_X64_BUILD, WINE_PREFIX "-removal"}) {}

  void SetUp() override {
    WindowsAgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto where = wine_.run("cmd", {"/c", "echo", "%ProgramW6432%;%ProgramData%;%TEMP%"});
    ASSERT_EQ(where.code, 0) << where.err;
    const std::string said(trim(where.out));
    auto parts = split(said, ';');
    ASSERT_EQ(parts.size(), 3u) << where.out;
    programs_ = wine_.unixPath(parts[0]) + "/Velmora";
    data_ = wine_.unixPath(parts[1]) + "/Velmora";
    temp_ = wine_.unixPath(parts[2]);
    for (const std::string& d : {programs_, data_ + "/cache", data_ + "/logs"}) {
      fs::create_directories(d);
      std::ofstream(d + "/archivo") << "x";
    }
    std::error_code ec;
    logFrom_ = fs::file_size(temp_ + "/velmora-uninstall.log", ec);
    if (ec) logFrom_ = 0;
    // As an installation has it: agent.exe in the program folder, run with
    // the fixture's settings as flags (a service gets the service manager's
    // environment, not the test's).
    fs::copy_file(WINDOWS_AGENT, programs_ + "/agent.exe");
    std::string line = wine_.windowsPath(programs_ + "/agent.exe") + " run -api-url " + api_->url() + " -state-dir " +
                       stateDir() + " -heartbeat-interval 1s -poll-interval 500ms";
    if (!resticExe().empty()) line += " -restic " + wine_.windowsPath(resticExe());
    auto made = wine_.run("sc", {"create", "velmora-agent", "binPath=", line});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    created_ = true;
  }
  void TearDown() override {
    if (created_) wine_.run("sc", {"delete", "velmora-agent"});
    std::error_code ec;
    for (const auto& d : {programs_, data_})
      if (!d.empty()) fs::remove_all(d, ec);
    WindowsAgentTest::TearDown();
  }

  bool serviceExists() const {
    auto q = wine_.run("sc", {"query", "velmora-agent"});
    return q.code == 0;
  }
  // The helpers' folders left in the temporary folder.
  std::vector<std::string> helperFolders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(temp_))
      if (e.is_directory() && e.path().filename().string().starts_with("velmora-uninstall-"))
        out.push_back(e.path().filename().string());
    return out;
  }
  // The helper's log lines since the test began.
  std::vector<Json> helperLog() const {
    std::vector<Json> out;
    std::ifstream in(temp_ + "/velmora-uninstall.log");
    in.seekg(std::streamoff(logFrom_));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  bool logged(const std::string& msg) const {
    auto lines = helperLog();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const Json& l) { return l["msg"] == msg && l["helper"] == "uninstall-helper"; });
  }
  template <typename Pred>
  static bool eventually(Pred pred, Duration timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(250ms);
    }
    return pred();
  }

  // A variable as a service of the prefix sees it; empty when it cannot be had.
  std::string serviceSees(const std::string& name) const {
    const std::string probe = "velmora-probe-" + fs::path(folder_->unix()).filename().string();
    const std::string out = folder_->windowsFile("variable.txt");
    if (wine_.run("sc", {"create", probe, "binPath=", "cmd.exe /c set " + name + "> " + out}).code != 0) return "";
    wine_.run("sc", {"start", probe});
    std::string seen;
    eventually([&] { return !(seen = readFile(folder_->unixFile("variable.txt")).value_or("")).empty(); }, 10s);
    wine_.run("sc", {"delete", probe});
    // "NAME=value", expanded by the service's own interpreter.
    for (auto line : split(seen, '\n')) {
      line = trim(line);
      if (line.size() > name.size() && line.substr(0, name.size() + 1) == name + "=")
        return std::string(line.substr(name.size() + 1));
    }
    return "";
  }
  std::string stateDir_unix() const { return folder_->unixFile("estado"); }

  bool created_ = false;
  std::string programs_, data_, temp_;
  uintmax_t logFrom_ = 0;
};

// The agent as the service: the helper's stop ends it, and the service, the
// program folder with agent.exe in it and (on purge) the data folder go.
TEST_F(WindowsRemovalTest, RemovalOfTheServiceDeletesItAndItsFolders) {
  // Wine ends its service manager, and the services with it, when the
  // prefix's last ordinary program ends: one is kept for the test.
  Command keep = wine_.command("cmd", {"/c", "ping -n 100000 127.0.0.1 >nul"});
  keep.env = {"PATH=/usr/bin:/bin", testing::kWineLocale};
  keep.grace = 2s;
  auto keeper = Process::start(Context::background(), std::move(keep));
  ASSERT_TRUE(keeper) << keeper.error().text();
  auto registered = run({"register"});
  ASSERT_EQ(registered.code, 0) << registered.out;
  // Wine gives its services a ProgramData of their own (C:\users\Public),
  // which the helper the service starts inherits: the data folder goes there.
  std::string data = serviceSees("ProgramData");
  ASSERT_NE(data, "");
  fs::remove_all(data_);
  data_ = wine_.unixPath(data) + "/Velmora";
  for (const std::string& d : {data_ + "/cache", data_ + "/logs"}) {
    fs::create_directories(d);
    std::ofstream(d + "/archivo") << "x";
  }

  api_->addJob({{"kind", "uninstall"}, {"runId", "r-quitar"}, {"jobId", "j-quitar"}, {"purge", true}});
  auto started = wine_.run("sc", {"start", "velmora-agent"});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  auto done = result("r-quitar", 60s);
  ASSERT_TRUE(done) << readFile(stateDir_unix() + "/logs/agent.log").value_or("");
  EXPECT_EQ(*done, Json::parse(R"({"status":"succeeded","errors":[]})"));
  auto caps = Json::parse(api_->requests("POST", "/agent/heartbeat").front().body)["capabilities"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "self-uninstall"), caps.end()) << caps;
  EXPECT_EQ(Json::parse(api_->requests("POST", "/agent/heartbeat").front().body)["runMode"], "service");

  ASSERT_TRUE(eventually(
      [&] { return logged("Agente de Velmora desinstalado, junto con su registro y su configuración."); }, 60s));
  EXPECT_FALSE(serviceExists());
  EXPECT_FALSE(fs::exists(programs_));
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_TRUE(eventually([&] { return helperFolders().empty(); }, 30s));
  // The agent saw the removal through and ended with the service's stop.
  auto log = readFile(stateDir_unix() + "/logs/agent.log").value_or("");
  EXPECT_NE(log.find("desinstalación reportada: el agente se quita del equipo"), std::string::npos) << log;
  EXPECT_NE(log.find("agente detenido"), std::string::npos) << log;
  created_ = false;
  (*keeper)->kill();
}

// The agent here is started by hand beside its installed service, which is
// not running: the helper's stop finds nothing to stop, and the agent waits
// on until it is stopped.
TEST_F(WindowsRemovalTest, RemovalFromTheWebSiteDeletesTheServiceAndTheFolders) {
  api_->addJob({{"kind", "uninstall"}, {"runId", "r-quitar"}, {"jobId", "j-quitar"}, {"purge", true}});
  auto agent = startRun();
  auto started = agent->log().waitFor("agente iniciado", 60s);
  ASSERT_TRUE(started) << agent->log().text();
  EXPECT_EQ((*started)["remoteUninstall"], true);
  auto done = result("r-quitar", 60s);
  ASSERT_TRUE(done) << agent->log().text();
  EXPECT_EQ(*done, Json::parse(R"({"status":"succeeded","errors":[]})"));
  auto caps = Json::parse(api_->requests("POST", "/agent/heartbeat").front().body)["capabilities"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "self-uninstall"), caps.end()) << caps;
  EXPECT_TRUE(agent->log().waitFor("desinstalación reportada: el agente se quita del equipo", 10s));
  EXPECT_TRUE(agent->log().waitFor("el agente se está desinstalando: espera a que se detenga el servicio", 30s));

  ASSERT_TRUE(eventually(
      [&] { return logged("Agente de Velmora desinstalado, junto con su registro y su configuración."); }, 60s))
      << agent->log().text();
  EXPECT_FALSE(serviceExists());
  EXPECT_FALSE(fs::exists(programs_));
  EXPECT_FALSE(fs::exists(data_));
  // The helper's own folder, with its copy of agent.exe, goes once it has ended.
  EXPECT_TRUE(eventually([&] { return helperFolders().empty(); }, 30s)) << helperFolders().front();

  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(30s), 0) << agent->log().text();
  created_ = false;
}

// A removal whose result the API refuses is called off: the agent tells its
// helper to give up and goes on working, and the helper removes nothing and
// still goes.
TEST_F(WindowsRemovalTest, ARemovalThatCouldNotBeReportedRemovesNothing) {
  api_->script("POST", "/agent/runs/r-quitar/result", lab::Reply{409, {}, "ya no\n"});
  api_->addJob({{"kind", "uninstall"}, {"runId", "r-quitar"}, {"jobId", "j-quitar"}, {"purge", true}});
  auto agent = startRun();
  ASSERT_TRUE(agent->log().waitFor("la desinstalación no sigue: no se pudo reportar a la api", 60s))
      << agent->log().text();
  ASSERT_TRUE(eventually([&] { return logged("desinstalación cancelada: el agente no la llegó a reportar"); }, 30s));
  EXPECT_TRUE(serviceExists());
  EXPECT_TRUE(fs::exists(programs_ + "/archivo"));
  EXPECT_TRUE(fs::exists(data_ + "/cache/archivo"));
  EXPECT_TRUE(eventually([&] { return helperFolders().empty(); }, 30s));
  // Still at work: heartbeats go on.
  const size_t beats = api_->requests("POST", "/agent/heartbeat").size();
  EXPECT_TRUE(api_->waitForCount("POST", "/agent/heartbeat", beats + 2, 20s));
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(30s), 0) << agent->log().text();
}

}  // namespace
}  // namespace velmora::itest
