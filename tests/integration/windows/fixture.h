// A fixture for the Windows agent under Wine: the fake API over HTTPS with
// an authority of its own, put into the prefix's trusted roots (and left
// there: see SetUp); a folder of the test's own on drive C: for the state,
// the tools and the data; agent.exe started through scripts/wine-run.
//
// Without Wine, agent.exe or the trust helper the tests are skipped, or fail
// when the environment variable CI is set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lab/fakeapi.h"
#include "tests/support/agentprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/wineprefix.h"

namespace velmora::itest {

using lab::Json;

inline constexpr char kRegistration[] = "vle_fake0123";
inline constexpr char kAgentToken[] = "vla_fake0123";

// One Windows build and the Wine that runs it.
struct WindowsArch {
  std::string name;    // "x86_64" or "i686", as scripts/wine-run names it
  std::string build;   // the Windows build's folder
  std::string prefix;  // the Wine prefix its programs run in
  std::string agent() const { return build + "/cmd/agent/agent.exe"; }
  std::string trustroot() const { return build + "/tests/lab/velmora_trustroot.exe"; }
  static WindowsArch x86_64();
  static WindowsArch i686();
};

void PrintTo(const WindowsArch& a, std::ostream* os);

// Held by the tests that make the service under the installation's own
// name, "velmora-agent", in the suite's prefix, and by those whose agents
// must not see it: they take turns.
class ServiceNameLock {
 public:
  ServiceNameLock();
  ~ServiceNameLock();
  ServiceNameLock(const ServiceNameLock&) = delete;
  ServiceNameLock& operator=(const ServiceNameLock&) = delete;

 private:
  int fd_;
};

class WindowsAgentTest : public ::testing::Test {
 protected:
  explicit WindowsAgentTest(WindowsArch arch = WindowsArch::x86_64());
  void SetUp() override;

  // agent.exe args... with the fixture's environment: the API, the state
  // folder, the tools folder, restic.exe when the lab has one; env adds or
  // replaces NAME=value entries (an empty value unsets).
  std::unique_ptr<testing::AgentProcess> start(const std::vector<std::string>& args,
                                               const std::vector<std::string>& env = {}) const;
  // The same, run to its end.
  testing::WindowsRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const;
  // `run` with short intervals; more flags after those.
  std::unique_ptr<testing::AgentProcess> startRun(const std::vector<std::string>& flags = {},
                                                  const std::vector<std::string>& env = {}) const;

  // The run's result once reported; none on time-out.
  std::optional<Json> result(const std::string& runId, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  std::string stateDir() const { return folder_->windowsFile("estado"); }
  // agent.exe alone in a folder of the test's (no client libraries beside
  // it); later starts run that copy.
  void runAgentWithoutLibraries();
  // The lab's restic.exe for the architecture (a Linux path); empty when
  // there is none.
  std::string resticExe() const;
  // The edition the Windows build was configured with ("legacy", "full").
  std::string edition() const;
  // The fake API's settings; a fixture may change them before SetUp.
  virtual lab::FakeAPIOptions apiOptions() const { return {}; }

  WindowsArch arch_;
  testing::WinePrefix wine_;
  std::string agentExe_;  // what start and run run
  testing::TempDir dir_{"velmora-win-it"};
  std::unique_ptr<lab::FakeAPI> api_;
  std::unique_ptr<testing::PrefixFolder> folder_;

 private:
  std::vector<std::string> environment(const std::vector<std::string>& env) const;
};

}  // namespace velmora::itest
