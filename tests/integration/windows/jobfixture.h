// Jobs for the Windows agent: S3 storage over TLS (the lab's s3rver on a
// loopback address the machine's name resolves to) whose authority the
// prefix trusts (left in its store: see WindowsAgentTest::SetUp), the fake API handing out its
// keys, a repository of the test's own (the agent id names its prefix), the
// data in the test's folder on drive C:, and the Linux restic to look at the
// repository by hand. Parameterised over the Windows architecture: the i686
// build runs where this machine runs 32-bit programs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/integration/windows/fixture.h"
#include "tests/lab/s3lab.h"

namespace velmora::itest {

inline constexpr char kLinuxRestic[] = "/usr/local/bin/restic";

using lab::steps;

class WindowsJobTest : public WindowsAgentTest, public ::testing::WithParamInterface<WindowsArch> {
 protected:
  WindowsJobTest() : WindowsAgentTest(GetParam()) {}
  void SetUp() override;
  lab::FakeAPIOptions apiOptions() const override;

  std::string key() const { return "agents/" + agentId_; }
  // The data folder, from both sides.
  std::string dataUnix() const { return folder_->unixFile("datos"); }
  std::string dataWindows() const { return folder_->windowsFile("datos"); }
  // A file below the data folder ("sub/a.txt"); its folders are made.
  void write(const std::string& name, const std::string& content) const;
  // A file backup of the data folder.
  Json backupJob(const std::string& runId) const;
  // A restore of a snapshot of the agent's repository.
  Json restoreJob(const std::string& runId, const std::string& snapshot, Json target) const;

  // `run` with short intervals and progress every 200 ms.
  std::unique_ptr<testing::AgentProcess> startAgent(const std::vector<std::string>& flags = {},
                                                    const std::vector<std::string>& env = {}) const;
  // Hands the job to the running agent and waits for its result; an empty
  // object (and a failure) when none comes in time.
  Json runJob(const Json& job, std::chrono::milliseconds timeout = std::chrono::minutes(3));
  std::vector<Json> events(const std::string& runId) const { return api_->events(runId); }

  // The Linux restic against the agent's repository with the lab's keys.
  Result<std::string> resticHere(std::vector<std::string> args) const;
  std::vector<std::string> snapshotIds() const;
  // The restic.exe processes of this test's agent: their command lines by
  // Linux process id.
  std::map<int, std::string> resticProcesses() const;
  // The repository's lock files.
  std::vector<std::string> locks() const { return s3_->objects(key() + "/locks/"); }

  std::unique_ptr<lab::S3Lab> s3_;
  std::string agentId_;
};

// Each architecture the suites run on: x86_64 always, i686 where it can.
#define WINDOWS_ARCHITECTURES \
  ::testing::Values(::velmora::itest::WindowsArch::x86_64(), ::velmora::itest::WindowsArch::i686())

}  // namespace velmora::itest
